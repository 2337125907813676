// The small text utilities of the control: quoting for the messages it builds
// by hand, base64, and conversion between the page's wide strings and the
// UTF-8 of the pipes.
#pragma once

#include <cstddef>
#include <string>

namespace orv::kestrix {

// Code pages the control converts with. The narrow code page is UTF-8 here,
// so both name the same encoding.
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;

// "\"" + text + "\"", nothing escaped: callers quote only texts without
// quotes or backslashes.
std::string Quote(const std::string& text);

// Standard alphabet with '=' padding.
std::string Base64Encode(const char* data, int length);

// Decodes up to the first '=' or character outside the alphabet and ignores
// the rest; a final group of two or three characters gives one or two bytes.
// Never fails.
std::string Base64DecodeLenient(const std::string& text);

// Empty for empty input, an unknown code page or text that is not valid in
// its encoding.
std::wstring CodePageToWide(const std::string& text, unsigned codePage);
std::string WideToCodePage(const std::wstring& text, unsigned codePage);
std::string WideToCodePage(const wchar_t* text, std::size_t count, unsigned codePage);

// UTF-8 as wide text where nothing may be lost: each invalid byte becomes
// U+FFFD instead of emptying the whole text.
std::wstring Utf8ToWideLenient(const std::string& text);
// The same, for log lines.
inline std::wstring LogText(const std::string& text) { return Utf8ToWideLenient(text); }

}  // namespace orv::kestrix
