// The file-system form of the upgrade library's wide paths and texts: UTF-8.
#pragma once

#include <string>

// UTF-8 of `text` up to its first NUL, as a C string would be; false on a
// letter that has no UTF-8 form (a lone surrogate).
bool EncodeWideAsUtf8(const std::wstring& text, std::string& out);

// The file-system form of a wide path: UTF-8; empty when it cannot be
// converted (a lone surrogate, a NUL).
std::string NativePath(const std::wstring& path);
