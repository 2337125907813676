// Library configurations for tests: the XML of a release whose files are
// given with their contents, so their SHA-256 values are always right.
#pragma once

#include <string>
#include <vector>

#include "support/SigningKey.h"

namespace orvtest {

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
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORVBrenmarLibraryConfig Version=\"1\">" +
            extensions + "<LibraryInfo><LibraryName>" + libraryName +
            "</LibraryName><LibraryVersion>" + version +
            "</LibraryVersion></LibraryInfo><LibrarySettings><LibraryReturnValues>" +
            "<Error Type=\"APP_OK\" Value=\"" + std::to_string(appOk) + "\"/>" +
            "<Error Type=\"MORE_DATA\" Value=\"" + std::to_string(moreData) + "\"/>" +
            "</LibraryReturnValues></LibrarySettings>" +
            "<Platform Architecture=\"x86\" OS=\"Windows\"><LibraryURL>win32.zip</LibraryURL>"
            "<LibraryFiles/></Platform>"
            "<Platform Architecture=\"x86_64\" OS=\"Linux\"><LibraryURL>" +
            packageUrl + "</LibraryURL><LibraryFiles>";
        for (const ReleaseFile& f : files)
            xml += "<File Hash=\"" + Sha256Hex(f.content) + "\"" +
                   (f.isMain ? " IsMainFile=\"true\"" : "") + ">" + f.name + "</File>";
        return xml + "</LibraryFiles></Platform></ORVBrenmarLibraryConfig>\n";
    }
};

}  // namespace orvtest
