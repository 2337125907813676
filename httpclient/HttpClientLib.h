// Start-up of the HTTP client library and its library-wide settings.
#pragma once

#include <string>

#include "logging/LogOps.h"

namespace ORVHttpClientLib {

// Installs the first twelve logging operations, the logger-name prefix
// "ORVHttpClient" and a new library-wide logger, then logs the version text
// at DEBUG. The second argument has no effect. Always true.
bool InitHttpClientLib(const LogOps* ops, int unused);

// "Product: ...\nVersion: ...\nRevision: ...\nBuild time: ..."
std::wstring GetLibraryVersionText();

// A PEM file of CA certificates that every client trusts in place of the
// system's store when it is given no CA certificates of its own. Empty (the
// default) keeps the system's store.
void SetDefaultCaFile(const std::string& path);
std::string GetDefaultCaFile();

// Run on the calling thread just before every transfer, which may block for
// as long as its deadline allows: the host writes its pending log lines
// there. Null (the default) runs nothing.
void SetBeforeTransfer(void (*hook)());
void BeforeTransfer();

}  // namespace ORVHttpClientLib
