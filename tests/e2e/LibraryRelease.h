// A release of the test PKI library as a maker publishes it: the signed
// configuration and the ZIP package that provisioning downloads.
#pragma once

#include <string>
#include <vector>

namespace orvtest {
class TestSigningKey;
}

namespace orv::e2e {

struct LibraryRelease {
    std::string libraryName;  // the configuration's "LibraryName"
    std::string version;
    std::string mainFile;  // the shared object's name inside the package
    std::string library;   // the shared object's bytes
    std::string config;    // the signed configuration container
    std::string package;   // the ZIP package
};

// `packageUrl` may be relative to the configuration's URL.
LibraryRelease MakeLibraryRelease(const std::string& libraryPath,
                                  const std::vector<std::string>& allowedExtensions,
                                  const std::string& packageUrl,
                                  const orvtest::TestSigningKey& key);

}  // namespace orv::e2e
