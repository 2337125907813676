// The real host program's start-up update check against the test update
// server on 127.0.0.1: what reaches the browser, what is staged, what the
// maintenance tool receives, and how the host ends or goes on serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "HostConnection.h"
#include "UpgradeTestSupport.h"
#include "host/TextUtils.h"
#include "support/UpdateTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::CallMessage;
using orv::test::CloseDirective;
using orv::test::HostConnection;
using orv::test::HostFunctionCall;
using orv::test::HostOptions;
using orv::test::HostSandbox;
using orv::test::JsonText;
using upgradetest::Exists;
using upgradetest::ReadFile;
using upgradetest::WriteFile;

class HostUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        program = sandbox.Root() + "/program";
        fs::create_directories(program);
        fs::copy_file(orv::test::HostProgram(), program + "/ORVBrenmarHost");
        fs::copy(ORV_RELAXNG_DIR, program + "/RelaxNG", fs::copy_options::recursive);
        for (const char* folder : {"system", "com", "scenario"})
            fs::create_directories(sandbox.Root() + "/" + folder);
        server = std::make_unique<orvtest::UpdateTestServer>(
            orvtest::UpdateTestServer::Options{false, "", "", sandbox.Root() + "/scenario"});
        tool = upgradetest::WriteStubProgram(sandbox.Root() + "/upkeep");
        sandbox.AddMachineSettings(
            "[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
            "\"Environment\"=\"test\"\n"
            "\"TestUpdateServer\"=\"http://127.0.0.1:" +
            std::to_string(server->Port()) + "\"\n");
    }
    void TearDown() override {
        std::string err = ReadFile(sandbox.Root() + "/stderr.txt");
        for (const char* mark : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(err.find(mark), std::string::npos) << err;
        if (HasFailure()) std::cerr << "host log:\n" << sandbox.ReadLog() << "\n";
    }

    void MaintenanceTool() {
        sandbox.AddMachineSettings("[SOFTWARE\\ORV\\Orv Upkeep\\product]\n\"path\"=\"" + tool +
                                   "\"\n");
    }
    // A newer release than the host's 3.1.1.1, with `settings` added.
    void NewerRelease(const std::string& settings = "") {
        Release("program_folder/ORVBrenmarHost", "the new host");
        Release("program_folder/new.dll", "new");
        Release("system_folder/s.dll", "system");
        WriteFile(sandbox.Root() + "/scenario/scenario.txt", "version 3.1.1.2\n" + settings);
    }
    void Release(const std::string& path, const std::string& bytes) {
        WriteFile(sandbox.Root() + "/scenario/release/" + path, bytes);
    }
    std::string Update(const std::string& rest) {
        return sandbox.DataRoot() + "/Orv BrenmarHost/Update/" + rest;
    }

    std::unique_ptr<HostConnection> Start() {
        HostOptions options;
        options.program = program + "/ORVBrenmarHost";
        options.arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
        options.environment = sandbox.Environment();
        options.environment.push_back({"ORV_SYSTEM_FOLDER", sandbox.Root() + "/system"});
        options.environment.push_back({"ORV_SYSTEM_COM_FOLDER", sandbox.Root() + "/com"});
        options.environment.push_back({"ORV_STUB_RECORD", sandbox.Root() + "/record"});
        options.environment.push_back({"DISPLAY", ""});
        options.environment.push_back({"WAYLAND_DISPLAY", ""});
        options.stderrPath = sandbox.Root() + "/stderr.txt";
        auto host = std::make_unique<HostConnection>(options);
        EXPECT_TRUE(host->Started());
        return host;
    }
    void ExpectServing(HostConnection& host) {
        ASSERT_TRUE(host.Send(CallMessage("1", HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host.ReadResponse().has_value()) << JsonText(host.LastMessage());
        ASSERT_TRUE(host.Send(CloseDirective()));
        EXPECT_EQ(host.Wait(), 0);
    }
    void ExpectDirective(HostConnection& host, const char* content) {
        auto first = host.ReadJson();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)["type"], "directive");
        EXPECT_EQ((*first)["content"], content);
    }
    void ExpectError(HostConnection& host, int code) {
        auto error = host.ReadJson();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ((*error)["type"], "error");
        EXPECT_EQ((*error)["number"].asInt(), code);
        EXPECT_EQ(host.Wait(), 1);
    }

    HostSandbox sandbox;
    std::string program;
    std::string tool;
    std::unique_ptr<orvtest::UpdateTestServer> server;
};

TEST_F(HostUpdate, ANewerReleaseIsStagedAndHandedToTheMaintenanceTool) {
    NewerRelease();
    MaintenanceTool();
    WriteFile(Update("runIE.txt"), "0");
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_FALSE(host->Read(200ms).has_value()) << "the directive is the only frame";

    EXPECT_EQ(ReadFile(Update("update/ORVBrenmarHost")), "the new host");
    EXPECT_EQ(ReadFile(Update("update/new.dll")), "new");
    EXPECT_EQ(ReadFile(Update("update/_ORV_UPGRADE_SYSTEM/s.dll")), "system");
    EXPECT_FALSE(Exists(Update("runIE.txt")));

    std::vector<std::string> args = upgradetest::StubRecord(sandbox.Root() + "/record");
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], tool);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    std::vector<std::string> expected = {"-op", "update",      "-mode", "loader",
                                         "-pp", program + "/", "-dp",   Update("")};
    ASSERT_GE(rest.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + expected.size()), expected);
    EXPECT_NE(std::find(rest.begin(), rest.end(), "-hpid"), rest.end());
    EXPECT_NE(sandbox.ReadLog().find("main: update found. Terminating host to process upgrade."),
              std::string::npos);
}

// Every way the check can end without an update leaves the host serving.
TEST_F(HostUpdate, WithoutAnUpdateTheHostServes) {
    struct Row {
        const char* name;
        const char* scenario;
        const char* logged;
    } table[] = {
        {"same version", "version 3.1.1.1\n", "remote version of update: 3.1.1.1"},
        {"older version", "version 3.1\n", "remote version of update: 3.1.0.0"},
        {"maintenance", "version 3.1.1.2\nmaintenance\n", "Repository server is just upgrading"},
        {"server error", "error 8020 no such distribution\n", "when checking updates"},
        {"http error", "http-status 500\n", "when checking updates"},
    };
    MaintenanceTool();
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Release("program_folder/new.dll", "new");
        WriteFile(sandbox.Root() + "/scenario/scenario.txt", row.scenario);
        auto host = Start();
        ExpectServing(*host);
        EXPECT_NE(sandbox.ReadLog().find(row.logged), std::string::npos);
        EXPECT_FALSE(Exists(sandbox.Root() + "/record"));
    }
}

TEST_F(HostUpdate, AFileFailingItsDigestEndsWith10067) {
    NewerRelease("corrupt program_folder new.dll\n");
    MaintenanceTool();
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    ExpectError(*host, 10067);
    EXPECT_FALSE(Exists(sandbox.Root() + "/record"));
}

TEST_F(HostUpdate, AMissingMaintenanceToolEndsWith10068) {
    NewerRelease();
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    ExpectError(*host, 10068);
}

TEST_F(HostUpdate, TheThirdAttemptOfADayAsksNoServer) {
    NewerRelease();
    MaintenanceTool();
    WriteFile(Update("UpgradeLoopingCheck.txt"), ORVBrenmarHost::GetLocalDateString() + " 2");
    auto host = Start();
    ExpectServing(*host);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_NE(sandbox.ReadLog().find("UpdatePending: upgrade is deadlocked."), std::string::npos);
}

}  // namespace
