// The host program exports the members of Config and Sha1Hash, and nothing
// else of those classes, for programs that link against it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> ExportedMembers() {
    std::set<std::string> names;
    std::string command = "nm -D -C --defined-only '" ORV_HOST_PROGRAM "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text = line;
        size_t at = text.find(' ', text.find(' ') + 1);  // after the address and the type
        if (at == std::string::npos) continue;
        std::string name = text.substr(at + 1);
        name.pop_back();
        if (name.rfind("Config::", 0) == 0 || name.rfind("Sha1Hash::", 0) == 0) names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(HostExports, ConfigAndSha1HashMembers) {
    std::set<std::string> names = ExportedMembers();
    EXPECT_EQ(names.size(), 54u);
    for (const char* member :
         {"Config::Config()", "Config::isLoaded()", "Config::setLang(Jazyk)",
          "Config::getVersion()", "Config::setRunAsAdmin(int)", "Sha1Hash::init()",
          "Sha1Hash::close()", "Sha1Hash::calcFromFile(wchar_t const*)", "Sha1Hash::~Sha1Hash()"}) {
        EXPECT_EQ(names.count(member), 1u) << member;
    }
    EXPECT_EQ(names.count("Config::Config(Config const&)"), 0u);
    EXPECT_EQ(names.count("Config::~Config()"), 0u);
}

}  // namespace
