#include "e2e/LibraryRelease.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/SigningKey.h"
#include "support/ZipBuilder.h"

namespace orv::e2e {

namespace {

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

LibraryRelease MakeLibraryRelease(const std::string& libraryPath,
                                  const std::vector<std::string>& allowedExtensions,
                                  const std::string& packageUrl,
                                  const orvtest::TestSigningKey& key) {
    LibraryRelease release;
    release.libraryName = "E2ePki";
    release.version = "1.0.0";
    release.mainFile = "libe2epki.so";
    std::ifstream in(libraryPath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + libraryPath);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    release.library = bytes.str();

    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<ORVBrenmarLibraryConfig Version=\"1\">\n"
        << "  <AllowedExtensions Spec=\"listed\">\n";
    for (const std::string& id : allowedExtensions)
        xml << "    <Extension Id=\"" << id << "\" Name=\"e2e\"/>\n";
    xml << "  </AllowedExtensions>\n"
        << "  <LibraryInfo><LibraryName>" << release.libraryName << "</LibraryName><LibraryVersion>"
        << release.version << "</LibraryVersion></LibraryInfo>\n"
        << "  <LibrarySettings><LibraryReturnValues>"
        << "<Error Type=\"APP_OK\" Value=\"0\"/><Error Type=\"MORE_DATA\" Value=\"5\"/>"
        << "</LibraryReturnValues></LibrarySettings>\n"
        << "  <Platform Architecture=\"x86_64\" OS=\"Linux\">\n"
        << "    <LibraryURL>" << packageUrl << "</LibraryURL>\n"
        << "    <LibraryFiles><File Hash=\"" << Sha256Hex(release.library) << "\" IsMainFile=\"1\">"
        << release.mainFile << "</File></LibraryFiles>\n"
        << "  </Platform>\n"
        << "</ORVBrenmarLibraryConfig>\n";
    std::vector<char> container = key.Container(xml.str());
    release.config.assign(container.begin(), container.end());

    std::vector<char> zip = orvtest::ZipBuilder().File(release.mainFile, release.library).Build();
    release.package.assign(zip.begin(), zip.end());
    return release;
}

}  // namespace orv::e2e
