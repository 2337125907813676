// The install step that writes the machine registry and registers the
// control, and its uninstall, run as the install and uninstall scripts run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/Registry.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orvtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromeKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";
constexpr const char* kClassKey = "CLSID\\{0D1E2F30-0000-4000-8000-00000000CAFE}";
const std::string kAdminHive =
    "Windows Registry Editor Version 5.00\n\n; kept by hand\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
    "\"UpdateEnabled\"=dword:00000000\n";

orv::platform::RegistryHive HiveAt(const std::string& path) {
    return orv::platform::RegistryHive::Parse(orvtest::ReadFile(path));
}

std::string TextAt(const std::string& path, const char* key, const char* name = "") {
    auto hive = HiveAt(path);
    const auto* value = hive.FindValue(key, name);
    return value ? value->Text() : std::string("(none)");
}

class InstallStep : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_ = temp_.Path();
        env_ = {{"ORV_REGISTRY_DIR", registry_}, {"PATH", "/usr/bin:/bin"}};
        AddSanitizerSettings(env_);
    }

    ToolResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), ORV_INSTALL_STEP);
        return RunProgram(args, env_);
    }

    orvtest::TempFolder temp_{"orv-install-step"};
    std::string registry_;
    std::map<std::string, std::string> env_;
};

TEST_F(InstallStep, NamesTheChromeManifestAndLeavesTheRestOfTheMachineHive) {
    const std::string hklm = registry_ + "/HKLM.reg", record = registry_ + "/record";
    std::ofstream(hklm) << kAdminHive;
    const std::string manifest = "/opt/Orv \"x\"/orv.orvbrenmar.host.json";
    ToolResult run = Run({"install", record, manifest});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(TextAt(hklm, kChromeKey), manifest);
    EXPECT_EQ(HiveAt(hklm).FindValue("SOFTWARE\\ORV\\Orv BrenmarHost", "UpdateEnabled")->Dword(),
              0u);
    const std::string written = orvtest::ReadFile(hklm);
    EXPECT_NE(written.find("; kept by hand\n"), std::string::npos) << written;
    // The file was the administrator's: only the value is the install's.
    const std::string lines = orvtest::ReadFile(record);
    EXPECT_NE(lines.find(std::string("value HKLM ") + kChromeKey + "\n"), std::string::npos);
    EXPECT_EQ(lines.find("hive HKLM"), std::string::npos) << lines;

    // Installing again with the value right changes nothing at all.
    struct stat before {};
    ASSERT_EQ(stat(hklm.c_str(), &before), 0);
    run = Run({"install", record, manifest});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    struct stat after {};
    ASSERT_EQ(stat(hklm.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(orvtest::ReadFile(hklm), written);
    EXPECT_EQ(orvtest::ReadFile(record), lines);
}

TEST_F(InstallStep, RegistersTheControlAndReportsItsFailure) {
    const std::string record = registry_ + "/record";
    const std::string manifest = "/opt/orv/orv.orvbrenmar.host.json";
    ToolResult run = Run({"install", record, manifest, ORV_TEST_CONTROL});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(
        TextAt(registry_ + "/HKCR.reg", (std::string(kClassKey) + "\\InprocServer32").c_str()),
        fs::canonical(ORV_TEST_CONTROL).string());
    EXPECT_NE(orvtest::ReadFile(record).find(std::string("control ") + ORV_TEST_CONTROL),
              std::string::npos);

    env_["ORV_TEST_REGISTER_FAILS"] = "1";
    run = Run({"install", record, manifest, ORV_TEST_CONTROL});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("DllRegisterServer"), std::string::npos) << run.output;

    EXPECT_EQ(Run({"install", record, manifest, registry_ + "/missing.so"}).exitCode, 1);
    const std::vector<std::vector<std::string>> misuse = {
        {"install", record, "relative.json"},
        {"install", record},
        {"uninstall"},
        {"uninstall", "relative"},
        {"other", record},
        {},
    };
    for (const auto& args : misuse)
        EXPECT_EQ(Run(args).exitCode, 2) << ::testing::PrintToString(args);
    // An uninstall without a record removes nothing and says why.
    run = Run({"uninstall", registry_ + "/none"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("nothing is installed"), std::string::npos) << run.output;
}

// A staged install names the final paths, made with folders every user can
// read under root's umask 077; its uninstall leaves the stage as it found
// it, an administrator's machine hive included.
TEST_F(InstallStep, StagedInstallNamesFinalPathsAndUninstallLeavesTheStage) {
    for (bool adminHive : {false, true}) {
        SCOPED_TRACE(adminHive ? "with the administrator's hive" : "in an empty stage");
        const std::string stage = registry_ + (adminHive ? "/stage-admin" : "/stage");
        const std::string etc = stage + "/etc/orv";
        if (adminHive) {
            fs::create_directories(etc);
            std::ofstream(etc + "/HKLM.reg") << kAdminHive;
        }
        fs::create_directories(stage);
        const std::map<std::string, mode_t> before = orvtest::ModesBelow(stage);
        // What the install script does before the step runs.
        fs::create_directories(stage + "/opt/orv");
        fs::copy_file(ORV_TEST_CONTROL, stage + "/opt/orv/libcontrol.so");
        std::ofstream(stage + "/opt/orv/install_record.txt")
            << "folder /opt\nfolder /opt/orv\nfile /opt/orv/libcontrol.so\n";

        std::map<std::string, std::string> env = env_;
        env.erase("ORV_REGISTRY_DIR");
        env["DESTDIR"] = stage + "/";
        const mode_t mask = umask(077);
        ToolResult run = RunProgram({ORV_INSTALL_STEP, "install", "/opt/orv/install_record.txt",
                                     "/opt/orv/orv.orvbrenmar.host.json", "/opt/orv/libcontrol.so"},
                                    env);
        umask(mask);
        ASSERT_EQ(run.exitCode, 0) << run.output;

        EXPECT_EQ(TextAt(etc + "/HKLM.reg", kChromeKey), "/opt/orv/orv.orvbrenmar.host.json");
        const std::string classes = etc + "/HKCR.reg";
        const std::string key = kClassKey;
        EXPECT_EQ(TextAt(classes, (key + "\\InprocServer32").c_str()), "/opt/orv/libcontrol.so");
        EXPECT_EQ(TextAt(classes, (key + "\\ToolboxBitmap32").c_str()),
                  "/opt/orv/libcontrol.so, 106");
        // Only what names the staged file changes.
        EXPECT_EQ(TextAt(classes, kClassKey, "Other").rfind("/elsewhere/", 0), 0u);
        struct stat st {};
        ASSERT_EQ(stat(etc.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(stat((stage + "/opt/orv/install_record.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        run = RunProgram({ORV_INSTALL_STEP, "uninstall", "/opt/orv/install_record.txt"}, env);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(orvtest::ModesBelow(stage), before);
        if (adminHive) {
            const std::string left = orvtest::ReadFile(etc + "/HKLM.reg");
            EXPECT_NE(left.find("; kept by hand\n"), std::string::npos) << left;
            EXPECT_NE(left.find("\"UpdateEnabled\"=dword:00000000"), std::string::npos) << left;
            EXPECT_EQ(left.find("Google"), std::string::npos) << left;
        }
    }
}

// The configure step refuses what a browser would refuse as an extension id.
TEST(ExtensionIds, OnlyThirtyTwoLettersAToPMakeAChromeId) {
    const std::string good(32, 'k');
    struct Case {
        std::string ids;
        bool accepted;
    } cases[] = {
        {"", true},
        {good, true},
        {good + ";" + std::string(32, 'a'), true},
        {"abc", false},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {std::string(32, 'q'), false},
        {std::string(32, 'A'), false},
        {good + ";abc", false},
    };
    for (const Case& c : cases) {
        ToolResult run = RunProgram({CMAKE_PROGRAM, "-DORV_CHROME_EXTENSION_IDS=" + c.ids, "-P",
                                     std::string(ORV_SOURCE_DIR) + "/cmake/OrvExtensionIds.cmake"},
                                    {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(run.exitCode == 0, c.accepted) << c.ids << "\n" << run.output;
        // CMake wraps its messages: blanks and line ends count as one.
        std::string words;
        for (char ch : run.output)
            if (!std::isspace(static_cast<unsigned char>(ch)))
                words += ch;
            else if (!words.empty() && words.back() != ' ')
                words += ' ';
        if (!c.accepted) {
            EXPECT_NE(words.find("'" + c.ids.substr(c.ids.rfind(';') + 1) +
                                 "' is not a Chrome extension id (exactly 32 letters a-p)"),
                      std::string::npos)
                << run.output;
        }
    }
}

}  // namespace
}  // namespace orvtest
