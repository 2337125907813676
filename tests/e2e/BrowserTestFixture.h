// What the end-to-end tests share: a throw-away work folder, the result
// server, the browser session and the host process it starts, and readers
// for what the extension reports.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/BrowserSession.h"
#include "e2e/HostProcess.h"
#include "e2e/ResultServer.h"
#include "support/HostConnection.h"
#include "support/JsonText.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orv::e2e {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kChunkCharacters = 999500;

// Test names and messages show the browser by name.
inline void PrintTo(BrowserKind kind, std::ostream* out) { *out << BrowserName(kind); }

// A call description as a page writes it.
inline Json::Value Call(const std::string& library, const std::string& name,
                        const std::string& inParams, const std::string& values,
                        const std::string& outParams) {
    return orvtest::LibraryCall(library, name, orvtest::ParseJsonText(inParams),
                                orvtest::ParseJsonText(values), orvtest::ParseJsonText(outParams));
}

inline Json::Value Step(const std::string& op) {
    Json::Value step;
    step["op"] = op;
    return step;
}

inline Json::Value CallStep(int id, const Json::Value& call) {
    Json::Value step = Step("call");
    step["id"] = id;
    step["call"] = call;
    return step;
}

inline Json::Value Gate(const std::string& name) {
    Json::Value step = Step("wait");
    step["gate"] = name;
    return step;
}

class BrowserEndToEnd : public ::testing::TestWithParam<BrowserKind> {
  protected:
    static void SetUpTestSuite() {
        // Whatever the browser leaves behind when it is stopped comes to the
        // test, which reaps it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override {
        // The whole exchange has to finish within this limit.
        deadline_ = Clock::now() + std::chrono::seconds(240);
        programData_ = workDir_ + "/programdata";
        registryDir_ = workDir_ + "/registry";
        fs::create_directories(programData_);
        fs::create_directories(registryDir_);
        environment_["ORV_PROGRAMDATA"] = programData_;
        environment_["ORV_REGISTRY_DIR"] = registryDir_;
        // Sanitizer settings reach a sanitized host through the browser. The
        // leak check stops every thread of the host with ptrace, which the
        // test's exit watch already holds, so it stays off here.
        orvtest::AddSanitizerSettings(environment_);
    }

    void TearDown() override {
        if (browser_) {
            if (HasFailure()) {
                std::cerr << "--- browser output ---\n" << browser_->OutputTail() << "\n";
                std::cerr << "--- host log ---\n" << HostLog().substr(0, 20000) << "\n";
            }
            watches_.clear();
            browser_->Stop();
        }
        browser_.reset();
        server_.reset();
    }

    std::string HostLog() const {
        return orvtest::ReadFile(programData_ + "/Orv BrenmarHost/log.txt");
    }

    // Starts the result server with `steps` and the browser with the host.
    void Launch(Json::Value steps) {
        server_ = std::make_unique<ResultServer>(std::move(steps));
        BrowserSetup setup;
        setup.kind = GetParam();
        setup.workDir = workDir_;
        setup.hostPath = hostProgram_;
        setup.serverUrl = server_->Url();
        setup.environment = environment_;
        browser_ = std::make_unique<BrowserSession>(setup);
        browser_->Start();
    }

    // The extension's report of step `index`; null (and a failure) when it
    // does not come in time or the browser has ended.
    Json::Value Result(size_t index) {
        for (;;) {
            auto step = std::min(deadline_, Clock::now() + std::chrono::milliseconds(200));
            if (auto result = server_->WaitResult(index, step)) return *result;
            int status = 0;
            if (!browser_->Running(&status)) {
                ADD_FAILURE() << BrowserName(GetParam()) << " ended (" << DescribeWaitStatus(status)
                              << ") before step " << index << " reported";
                return Json::Value();
            }
            if (Clock::now() >= deadline_) {
                ADD_FAILURE() << "no report of step " << index << " in time; script fetched "
                              << server_->ScriptFetches() << " times";
                return Json::Value();
            }
        }
    }

    // Finds the host the browser has just started, checks who started it,
    // watches it and lets the extension go on past `gate`.
    ExitWatch* AttachHost(const std::string& gate) {
        auto pid = FindHostProcess(hostProgram_, browser_->Pid(),
                                   std::min(deadline_, Clock::now() + std::chrono::seconds(30)));
        if (!pid) {
            ADD_FAILURE() << "no host process below the browser";
            return nullptr;
        }
        // Browsers on Linux start the host directly.
        const pid_t parent = ParentOf(*pid);
        EXPECT_EQ(parent, browser_->Pid());
        EXPECT_EQ(ExecutableOf(parent), BrowserExecutable(GetParam()));
        watches_.push_back(std::make_unique<ExitWatch>(*pid));
        ExitWatch* watch = watches_.back().get();
        EXPECT_TRUE(watch->Attached()) << watch->Error();
        server_->Open(gate);
        return watch;
    }

    void ExpectHostEnd(ExitWatch* watch, int exitCode) {
        if (!watch) return;
        auto status = watch->WaitEnd(std::min(deadline_, Clock::now() + std::chrono::seconds(30)));
        ASSERT_TRUE(status.has_value()) << "the host did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == exitCode)
            << "host ended with " << DescribeWaitStatus(*status) << ", expected exit code "
            << exitCode;
    }

    // The response JSON that the extension put together from the chunks it
    // confirmed; checks the chunking on the way.
    Json::Value Response(const Json::Value& result, size_t* chunkCount = nullptr) {
        if (result["kind"].asString() != "response") {
            ADD_FAILURE() << "step " << result["step"].asInt()
                          << " got no response: " << result.toStyledString().substr(0, 2000);
            return Json::Value();
        }
        const std::string base64 = result["base64"].asString();
        const Json::Value& chunks = result["chunks"];
        const size_t expected = (base64.size() + kChunkCharacters - 1) / kChunkCharacters;
        EXPECT_EQ(chunks.size(), expected);
        for (Json::ArrayIndex i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i]["number"].asUInt(), i + 1);
            EXPECT_EQ(chunks[i]["length"].asUInt(), chunks.size());
            EXPECT_EQ(chunks[i]["id"], result["id"]);
            if (i + 1 < chunks.size()) {
                EXPECT_EQ(chunks[i]["size"].asUInt(), kChunkCharacters);
            }
        }
        if (chunkCount) *chunkCount = chunks.size();
        Json::Value response = orvtest::ParseJsonText(orvtest::FromBase64(base64));
        EXPECT_EQ(response["type"].asString(), "response");
        return response;
    }

    std::string hostProgram_ = "/bin/false";  // what the manifest names
    orvtest::TempFolder workFolder_{"orv-e2e"};
    std::string workDir_ = workFolder_.Path();
    std::string programData_;
    std::string registryDir_;
    std::map<std::string, std::string> environment_;  // added to the browser's
    Clock::time_point deadline_;
    std::unique_ptr<ResultServer> server_;
    std::unique_ptr<BrowserSession> browser_;
    std::vector<std::unique_ptr<ExitWatch>> watches_;
};

}  // namespace orv::e2e
