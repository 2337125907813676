// Text conversion, path slashes, folder trees and small file and process
// queries of the upgrade library. Relative paths of the file lists use '\';
// folders on disk use '/', and NativePath converts at that boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/NativePath.h"

class Config;

// Strict UTF-8 <-> wide (UTF-32) conversion, up to the first NUL as a C
// string would be. 0, or 8019 (logged) with `out` unchanged.
int Utf8ToWide(std::string_view text, std::wstring& out);
int WideToUtf8(const std::wstring& text, std::string& out);

std::wstring ToBackslashes(const std::wstring& path);
std::wstring ToForwardSlashes(const std::wstring& path);

// A server's relative path that may be joined below a folder: not empty, no
// leading separator, no drive letter or share, no "." or ".." part, no empty
// part, no control character, at most kMaxRelativePath characters. Either
// slash separates parts.
constexpr size_t kMaxRelativePath = 4096;
bool IsSafeRelativePath(const std::wstring& path);

// Removes the folder tree; not `permanent`: to the user's trash where the
// file system has one, else deleted. True when the tree is gone.
bool DeleteDirectory(const wchar_t* pszFrom, bool permanent);

// Copies the folder tree; links are copied as links, never followed. True
// when everything was copied (a file that could not be copied passes when
// the destination already holds the same bytes).
bool CopyDir(std::wstring source, std::wstring destination);

// The file's bytes; empty when it cannot be read.
std::vector<char> ReadFileBytes(std::wstring path);

// 1 when the process runs with root's rights, else 0.
int IsProcessElevated();

// Every "{__INSTALL_PATH__}" replaced by the config's ProgramPath.
std::wstring ExpandInstallPath(std::wstring text, Config* config);
