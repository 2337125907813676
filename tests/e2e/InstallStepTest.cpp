// The install step that writes the machine registry and registers the
// control, run as the post-install step runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Registry.h"
#include "support/ToolRun.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

class InstallStep : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-install-step-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        registry_ = pattern;
        env_ = {{"ORV_REGISTRY_DIR", registry_}, {"PATH", "/usr/bin:/bin"}};
        AddSanitizerSettings(env_);
    }
    void TearDown() override { fs::remove_all(registry_); }

    ToolResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), ORV_INSTALL_STEP);
        return RunProgram(args, env_);
    }

    orv::platform::RegistryHive MachineHive() {
        std::ifstream in(registry_ + "/HKLM.reg");
        std::ostringstream text;
        text << in.rdbuf();
        return orv::platform::RegistryHive::Parse(text.str());
    }

    std::string ChromeManifestValue() {
        auto hive = MachineHive();
        const auto* value = hive.FindValue(
            "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host", "");
        return value ? value->Text() : std::string("(none)");
    }

    std::string registry_;
    std::map<std::string, std::string> env_;
};

TEST_F(InstallStep, NamesTheChromeManifestAndKeepsOtherMachineSettings) {
    std::ofstream(registry_ + "/HKLM.reg")
        << "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
           "\"UpdateEnabled\"=dword:00000000\n";
    const std::string manifest = "/opt/Orv \"x\"/orv.orvbrenmar.host.json";
    ToolResult run = Run({manifest});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ChromeManifestValue(), manifest);
    EXPECT_FALSE(fs::exists(registry_ + "/registered"));
    auto hive = MachineHive();
    const auto* update = hive.FindValue("SOFTWARE\\ORV\\Orv BrenmarHost", "UpdateEnabled");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->Dword(), 0u);
}

TEST_F(InstallStep, RegistersTheControlAndReportsItsFailure) {
    const std::string manifest = "/opt/orv/orv.orvbrenmar.host.json";
    ToolResult run = Run({manifest, ORV_TEST_CONTROL});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(registry_ + "/registered"));

    env_["ORV_TEST_REGISTER_FAILS"] = "1";
    run = Run({manifest, ORV_TEST_CONTROL});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("DllRegisterServer"), std::string::npos) << run.output;

    EXPECT_EQ(Run({manifest, registry_ + "/missing.so"}).exitCode, 1);
    EXPECT_EQ(Run({"relative.json"}).exitCode, 2);
    EXPECT_EQ(Run({}).exitCode, 2);
}

}  // namespace
}  // namespace orv::test
