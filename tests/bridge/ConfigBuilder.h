// Library configurations for tests: the XML of a release whose files are
// given with their contents, so their SHA-256 values are always right.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orv::test {

inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    char hex[3];
    for (unsigned char b : digest) std::snprintf(hex, sizeof hex, "%02X", b), out += hex;
    return out;
}

struct ReleaseFile {
    std::string name;  // as the configuration lists it
    std::string content;
    bool isMain = false;
};

struct ConfigSpec {
    std::string libraryName = "ProvTest";
    std::string version = "1.0";
    std::string packageUrl = "package.zip";
    std::string extensions = "<AllowedExtensions Spec=\"all\"/>";
    int appOk = 0;
    int moreData = 7;
    std::vector<ReleaseFile> files;

    std::string Xml() const {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORVBrenmarLibraryConfig Version=\"1\">" +
                          extensions + "<LibraryInfo><LibraryName>" + libraryName + "</LibraryName><LibraryVersion>" +
                          version + "</LibraryVersion></LibraryInfo><LibrarySettings><LibraryReturnValues>" +
                          "<Error Type=\"APP_OK\" Value=\"" + std::to_string(appOk) + "\"/>" +
                          "<Error Type=\"MORE_DATA\" Value=\"" + std::to_string(moreData) + "\"/>" +
                          "</LibraryReturnValues></LibrarySettings>" +
                          "<Platform Architecture=\"x86\" OS=\"Windows\"><LibraryURL>win32.zip</LibraryURL>"
                          "<LibraryFiles/></Platform>"
                          "<Platform Architecture=\"x86_64\" OS=\"Linux\"><LibraryURL>" + packageUrl +
                          "</LibraryURL><LibraryFiles>";
        for (const ReleaseFile& f : files)
            xml += "<File Hash=\"" + Sha256Hex(f.content) + "\"" + (f.isMain ? " IsMainFile=\"true\"" : "") + ">" +
                   f.name + "</File>";
        return xml + "</LibraryFiles></Platform></ORVBrenmarLibraryConfig>\n";
    }
};

}  // namespace orv::test
