// HKCR as Windows shows it: the user's classes over the machine's, and
// registration writing the machine's file only when root installs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Registry.h"
#include "platform/Spawn.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace {

using orv::platform::Hive;
using orv::platform::HiveState;
using orv::platform::RegistryError;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;
namespace fs = std::filesystem;

// Fixture with a 0755 temporary folder; ORV_REGISTRY_DIR is cleared before each test so that hive
// paths come from their usual places.
class ClassesFiles : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("ORV_REGISTRY_DIR"); }
    // Writes a file into the fixture's folder with a chosen mode, for the tests that vary who may
    // write it.
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    // The key's default value as text, or "(none)" when the key has no default value.
    static std::string Default(const RegistryHive& hive, const char* key) {
        const RegistryValue* value = hive.FindValue(key, "");
        return value ? value->Text() : "(none)";
    }
    orvtest::TempFolder folder_{"orv-classes", 0755};
    // Initialized after folder_ because members are built in the order they are declared.
    const std::string dir_ = folder_.Path();
};

TEST_F(ClassesFiles, TheUsersKeysHideTheMachinesValuesAndBothKeepTheirSubkeys) {
    std::string machine = Write("machine.reg",
                                "[CLSID\\{A}]\n@=\"machine A\"\n\"Extra\"=\"m\"\n"
                                "[CLSID\\{A}\\InprocServer32]\n@=\"/usr/lib/a.so\"\n"
                                "[CLSID\\{B}]\n@=\"machine B\"\n"
                                "[CLSID\\{D}]\n@=\"machine D\"\n");
    std::string user = Write("user.reg",
                             "[clsid\\{a}]\n@=\"user A\"\n"
                             "[CLSID\\{B}]\n"
                             "[CLSID\\{C}]\n@=\"user C\"\n");
    HiveState state = HiveState::Missing;
    // The machine file is read first and the user's file laid over it; state reports how the files
    // were taken.
    RegistryHive classes = orv::platform::LoadClasses(machine, user, &state);
    EXPECT_EQ(state, HiveState::Loaded);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"CLSID\\{A}", "user A"}, {"CLSID\\{A}\\InprocServer32", "/usr/lib/a.so"},
        {"CLSID\\{B}", "(none)"},  // the user's empty key hides the machine's value
        {"CLSID\\{C}", "user C"}, {"CLSID\\{D}", "machine D"},
    };
    for (const Case& c : cases) EXPECT_EQ(Default(classes, c.key), c.value) << c.key;
    // The user's {A}, spelled in lower case, hides every machine value of that key, Extra
    // included, while the machine's subkey InprocServer32 still shows.
    EXPECT_EQ(classes.FindValue("CLSID\\{A}", "Extra"), nullptr);
    // {A}, {B}, {C} and {D}, each counted once though the two files spell {A} differently.
    EXPECT_EQ(classes.SubKeys("CLSID").size(), 4u);
}

TEST_F(ClassesFiles, AMachineFileCountsOnlyUnderRootsControl) {
    ASSERT_EQ(geteuid(), 0u) << "the ownership case needs root";
    // Mode 0666 lets anyone write the machine file, so its keys are left out.
    std::string machine = Write("machine.reg", "[CLSID\\{A}]\n@=\"planted\"\n", 0666);
    std::string user = Write("user.reg", "[CLSID\\{C}]\n@=\"user C\"\n");
    HiveState state = HiveState::Missing;
    RegistryHive classes = orv::platform::LoadClasses(machine, user, &state);
    EXPECT_FALSE(classes.KeyExists("CLSID\\{A}"));
    EXPECT_EQ(Default(classes, "CLSID\\{C}"), "user C");
    // Loaded because the user's file was read, even though the machine file was refused.
    EXPECT_EQ(state, HiveState::Loaded);

    orv::platform::LoadClasses(machine, dir_ + "/none.reg", &state);
    // With no user file, the only file found was refused, so the state is Untrusted; with neither
    // file it is Missing.
    EXPECT_EQ(state, HiveState::Untrusted);
    orv::platform::LoadClasses(dir_ + "/none.reg", dir_ + "/none2.reg", &state);
    EXPECT_EQ(state, HiveState::Missing);
    Write("bad.reg", "[CLSID\n");
    // A malformed user file throws even when there is no machine file.
    EXPECT_THROW(orv::platform::LoadClasses(dir_ + "/none.reg", dir_ + "/bad.reg"), RegistryError);
}

TEST_F(ClassesFiles, RootWritesTheMachinesClassesAndAUserItsOwn) {
    ASSERT_EQ(geteuid(), 0u) << "the user case drops root in a child";
    orvtest::ScopedEnv xdg("XDG_CONFIG_HOME", dir_);
    // As root, classes are written to the machine's file.
    EXPECT_EQ(orv::platform::HiveFileToWrite(Hive::ClassesRoot), "/etc/orv/HKCR.reg");
    EXPECT_EQ(orv::platform::MachineClassesFilePath(), "/etc/orv/HKCR.reg");
    EXPECT_EQ(orv::platform::HiveFileToWrite(Hive::CurrentUser), dir_ + "/orv/HKCU.reg");

    // A user's registration lands in its own file.
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    // The child becomes user 65534, owner of dir_ after the chown, so it may create the orv folder
    // there.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, since once the user id is dropped the group can no longer be
        // changed; each exit code marks the step that failed.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        if (orv::platform::HiveFileToWrite(Hive::ClassesRoot) != dir_ + "/orv/HKCR.reg") _exit(3);
        try {
            orv::platform::ModifyHive(Hive::ClassesRoot, [](RegistryHive& hive) {
                hive.SetValue("CLSID\\{U}", RegistryValue::String("", "user's"));
            });
        } catch (const RegistryError&) {
            _exit(4);
        }
        _exit(orv::platform::LoadHive(Hive::ClassesRoot).KeyExists("CLSID\\{U}") ? 0 : 5);
    }
    const std::optional<int> waited = orv::platform::WaitChild(pid);
    ASSERT_TRUE(waited);
    const int status = *waited;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The dropped user's registration left its file in its own config folder.
    EXPECT_TRUE(fs::exists(dir_ + "/orv/HKCR.reg"));

    // One folder for the tests: its HKCR.reg is both.
    orvtest::ScopedEnv registry("ORV_REGISTRY_DIR", dir_);
    EXPECT_EQ(orv::platform::HiveFileToWrite(Hive::ClassesRoot), dir_ + "/HKCR.reg");
    EXPECT_EQ(orv::platform::MachineClassesFilePath(), dir_ + "/HKCR.reg");
}

}  // namespace
