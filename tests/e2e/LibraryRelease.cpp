/*
 * Builds a test library release from a shared object on disk. It writes an XML configuration that
 * lists the allowed extension ids, the library's name and version, two return values, and a Linux
 * x86_64 platform entry whose main file carries the SHA-256 hex of the library bytes. It then
 * wraps that XML in the key's container and packs the same bytes into a ZIP under the main file's
 * name, so the hash in the configuration and the file in the package always match.
 */
#include "e2e/LibraryRelease.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/SigningKey.h"
#include "support/TestEncoding.h"
#include "support/ZipBuilder.h"

namespace orv::e2e {

LibraryRelease MakeLibraryRelease(const std::string& libraryPath,
                                  const std::vector<std::string>& allowedExtensions,
                                  const std::string& packageUrl,
                                  const orvtest::TestSigningKey& key) {
    LibraryRelease release;
    release.libraryName = "E2ePki";
    release.version = "1.0.0";
    release.mainFile = "libe2epki.so";
    std::ifstream in(libraryPath, std::ios::binary);
    // An unreadable path throws instead of returning a release whose configuration would hash an
    // empty library.
    if (!in) throw std::runtime_error("cannot read " + libraryPath);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    release.library = bytes.str();

    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<ORVBrenmarLibraryConfig Version=\"1\">\n"
        << "  <AllowedExtensions Spec=\"listed\">\n";
    // Each id becomes its own Extension element; an empty list leaves AllowedExtensions without
    // children.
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
        << "    <LibraryFiles><File Hash=\"" << orvtest::Sha256Hex(release.library)
        << "\" IsMainFile=\"1\">" << release.mainFile << "</File></LibraryFiles>\n"
        << "  </Platform>\n"
        << "</ORVBrenmarLibraryConfig>\n";
    // The finished XML text goes into the key's container as a whole, and its bytes are copied
    // unchanged into the string field.
    std::vector<char> container = key.Container(xml.str());
    release.config.assign(container.begin(), container.end());

    // The package holds one entry, named after mainFile, with exactly the bytes hashed above.
    std::vector<char> zip = orvtest::ZipBuilder().File(release.mainFile, release.library).Build();
    release.package.assign(zip.begin(), zip.end());
    return release;
}

}  // namespace orv::e2e
