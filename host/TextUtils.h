// Text and file helpers shared by the host core and the library bridge.
// Narrow text is UTF-8 unless a charset is named; wide text is UTF-32.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/HostNamespace.h"
#include "logging/TrimLogFile.h"
#include "platform/Utf8.h"

namespace ORVBRENMARHOST_NAMESPACE {

// The text between two double quotes; nothing inside is escaped.
std::string QuoteString(const std::string& text);

// Standard base64 with '=' padding; line breaks and PEM-style BEGIN/END
// lines are skipped. Anything else raises HostException kHostBase64Decode.
std::string Base64Decode(const std::string& text);
std::string Base64Encode(const unsigned char* data, unsigned length);
// Appends the base64 of the bytes, padded, to `out`.
void Base64Append(std::string& out, const unsigned char* data, std::size_t length);
// The base64 of the text as UTF-16 little-endian, characters above U+FFFF as
// surrogate pairs: how programs written for Windows read such an argument.
std::string Base64EncodeUtf16(const wchar_t* text);

// Two lower-case hex digits per byte; `separator` (when not null) goes
// between groups of `groupSize` bytes. A group size of 0 means no groups.
std::string ToHexString(const unsigned char* data, unsigned count, unsigned groupSize,
                        const char* separator);

// Charset conversion through iconv. "char" names the process's narrow
// charset (UTF-8). Invalid input or an unknown charset gives an empty result.
std::wstring NarrowToWide(const std::string& text, const char* charset);
// Converts exactly `length` bytes; 0 means up to the terminating zero.
std::wstring NarrowToWide(const char* text, int length, const char* charset);
std::string WideToNarrow(const wchar_t* text, const char* charset);
// "ASCII" when `ascii` is true, else "UTF-8".
std::string WideToNarrow(const wchar_t* text, bool ascii);
std::string WideToNarrow(std::wstring text, bool ascii);
std::string ConvertToUTF8(const std::string& text, const char* charset);
// UTF-8 to wide text, as log lines and messages show it; invalid input and a
// null pointer give an empty result.
std::wstring Wide(std::string_view utf8);
std::wstring Wide(const char* utf8);
// Strict UTF-8 sequences and texts.
using orv::platform::IsStrictUtf8;
using orv::platform::ReplaceInvalidUtf8;
using orv::platform::Utf8SequenceAt;

// The path up to and including its last '/' or '\'; empty without either.
std::string GetDirectoryPath(const wchar_t* path);
std::string GetDirectoryPath(const char* path);

// Today's local date as "YYYY-MM-DD".
std::string GetLocalDateString();

// Page text as it may be echoed in a log line or an error message: cut to
// `maxBytes` (at a character boundary), the cut marked with the whole size.
std::string CutPageText(const std::string& text, std::size_t maxBytes = 200);

// Empties the text and gives its memory back.
void ReleaseText(std::string& text);

// Appends the tokens that runs of ' ' separate; no empty tokens.
void SplitString(const std::string& text, std::vector<std::string>& out);

// Upper-cases each byte under the process locale.
std::string ToUpper(std::string text);

}  // namespace ORVBRENMARHOST_NAMESPACE
