// File and folder functions of library provisioning, shared with the update
// flow: where the host's data lives, folder creation, file hashes and writes.
// Paths are wide text; on disk '/' separates folders, and '\' in a relative
// path is taken as a separator too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Capacity, in wide characters, of the buffer form of GetUserDataRootPath.
constexpr size_t kDataPathCapacity = 4096;

// The data root followed by `suffix` (the root alone for null). kHostPathCreate when
// the root cannot be determined or the result does not fit; `out` is then
// left alone. The buffer form holds kDataPathCapacity characters.
int GetUserDataRootPath(wchar_t* out, const wchar_t* suffix);
int GetUserDataRootPath(std::wstring& out, const wchar_t* suffix);

// Creates root + each prefix of `relativePath` that ends before a separator,
// in order; text after the last separator is not created. 0 or kHostFolderCreate.
int CreateDirectoryTree(const wchar_t* root, const wchar_t* relativePath);
// Creates one folder (mode 0755); an existing one is no error. 0 or kHostFolderCreate.
int CreateDirectoryLast(const wchar_t* path);

std::wstring JoinPath(const wchar_t* first, const wchar_t* second);
// A regular file (not a link, FIFO or device) opens for reading.
bool FileExists(const wchar_t* path);
// SHA-256 of the file as 64 upper-case hex digits. 0, or kHostFileHash with `out`
// unchanged when the file cannot be read.
int GetFileHash(const wchar_t* path, std::vector<char>& out);
void HashDataSha256(const char* data, size_t length, std::vector<char>& out);
// Writes the file through a temporary name renamed into place. 0 or kHostFileCreate.
int WriteDataToFile(const wchar_t* path, const char* data, size_t length);

// The UTF-8 form of a wide path, with '\' turned into '/'.
std::string ToDiskPath(const std::wstring& path);

}  // namespace ORVBRENMARHOST_NAMESPACE
