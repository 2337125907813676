// The host program exports the members of Config and Sha1Hash, and nothing
// else of those classes, for programs that link against it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/ToolRun.h"

namespace {

std::set<std::string> ExportedMembers() {
    std::set<std::string> names;
    const orvtest::ToolResult run =
        orvtest::RunProgram({"nm", "-D", "-C", "--defined-only", ORV_HOST_PROGRAM});
    std::istringstream lines(run.output);
    for (std::string text; std::getline(lines, text);) {
        size_t at = text.find(' ', text.find(' ') + 1);  // after the address and the type
        if (at == std::string::npos) continue;
        std::string name = text.substr(at + 1);
        if (name.rfind("Config::", 0) == 0 || name.rfind("Sha1Hash::", 0) == 0) names.insert(name);
    }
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
