// Conversion between narrow and wide text over iconv. Encoding names are
// iconv's, plus "char" (the narrow text of this system, UTF-8) and "wchar_t"
// (wide text). Input that cannot be converted is replaced by an escape such
// as '\xe9' instead of failing.
#pragma once

#include <string>

namespace orvstd {

// From `encoding` ("char" when empty) to wide text. Throws std::runtime_error
// when iconv does not know the encoding.
std::wstring ConvertToWide(const std::string& text, const std::string& encoding);
// From wide text to `encoding` ("char" when empty).
std::string ConvertToNarrow(const std::wstring& text, const std::string& encoding);

// Default replacements: consume one unit and return "'\x<hex>'"; with nothing
// left they consume nothing and return empty text.
std::wstring EscapeNarrowUnit(const char*& input, unsigned remaining);
std::string EscapeWideUnit(const wchar_t*& input, unsigned remaining);

}  // namespace orvstd

namespace ORVHttpClientLib {

// Wide to narrow, as ASCII or as "char"; null gives empty text.
std::string ToNarrowText(const wchar_t* text, bool ascii);
// The first `length` bytes (up to the terminating zero when 0) to wide text.
std::wstring ToWideText(const char* text, int length, const char* encoding);
std::wstring ToWideText(const std::string& text, const char* encoding = "char");

}  // namespace ORVHttpClientLib
