// The upgrade library's configuration as tests set it up: a program folder
// and a download folder, the update server's address and the schemas.
#pragma once

#include <string>

#include "upgrade/Config.h"

namespace orvtest {

// A path as the library's wide texts carry it; only one-byte names occur.
inline std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// A loaded configuration for a program folder and a download folder.
inline Config MakeConfig(const std::wstring& program, const std::wstring& download,
                         const std::string& address = "https://127.0.0.1:1/cgi-bin/upgradeapp.cgi",
                         const std::string& relaxNG = ORV_SOURCE_DIR "/upgrade/RelaxNG") {
    Config c;
    c.setClientApp("Orv BrenmarHost");
    c.setDistroID("default");
    c.setAddress(address);
    c.setAgentName(L"ORVBrenmarHost");
    c.setProgramPath(program);
    c.setVersion({3, 1, 1, 1});
    c.setDownloadPath(download);
    c.setDllPath(program);
    c.setLang(Jiny);
    c.setRelaxNGPath(relaxNG);
    return c;
}

}  // namespace orvtest
