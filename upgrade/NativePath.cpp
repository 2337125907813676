/*
 * Converts wide strings to UTF-8, taking each wchar_t as one code point; NativePath refuses an
 * embedded NUL outright instead of cutting the path at it.
 */
#include "upgrade/NativePath.h"

#include <cstdint>

#include "platform/Utf8.h"

bool EncodeWideAsUtf8(const std::wstring& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c == 0) break;
        if (!orv::platform::AppendUtf8(out, c)) return false;
    }
    return true;
}

std::string NativePath(const std::wstring& path) {
    std::string out;
    if (path.find(L'\0') != std::wstring::npos || !EncodeWideAsUtf8(path, out)) return {};
    return out;
}
