// The host as the browsers that users have start it: a headless Chromium or
// Firefox loads the test extension, which plays the browser side of the
// protocol through the browser's own native messaging.
#include "e2e/BrowserSession.h"
#include "e2e/HostProcess.h"
#include "e2e/ResultServer.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace orv::e2e {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class BrowserEndToEnd : public ::testing::TestWithParam<BrowserKind> {
protected:
    static void SetUpTestSuite() {
        // Whatever the browser leaves behind when it is stopped comes to the
        // test, which reaps it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override {
        char pattern[] = "/tmp/orv-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDir_ = pattern;
        // The whole exchange has to finish within this limit.
        deadline_ = Clock::now() + std::chrono::seconds(150);
    }

    void TearDown() override {
        if (browser_) {
            if (HasFailure()) std::cerr << "--- browser output ---\n" << browser_->OutputTail() << "\n";
            browser_->Stop();
        }
        browser_.reset();
        server_.reset();
        std::error_code ignored;
        fs::remove_all(workDir_, ignored);
    }

    // Starts the result server with `steps` and the browser with the host.
    void Launch(Json::Value steps) {
        server_ = std::make_unique<ResultServer>(std::move(steps));
        BrowserSetup setup;
        setup.kind = GetParam();
        setup.workDir = workDir_;
        setup.hostPath = hostPath_;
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

    std::string workDir_;
    std::string hostPath_ = "/bin/false";
    std::map<std::string, std::string> environment_;
    Clock::time_point deadline_;
    std::unique_ptr<ResultServer> server_;
    std::unique_ptr<BrowserSession> browser_;
};

TEST_P(BrowserEndToEnd, BrowserStartsHeadlessAndRunsTheExtension) {
    Json::Value steps(Json::arrayValue);
    steps.append(Json::Value(Json::objectValue));
    steps[0]["op"] = "wait";
    steps[0]["gate"] = "go";
    Launch(steps);
    server_->Open("go");
    Json::Value result = Result(0);
    EXPECT_EQ(result["kind"].asString(), "released");
    EXPECT_EQ(result["extensionId"].asString(), browser_->ExtensionId());
    EXPECT_TRUE(server_->WaitDone(deadline_));
    EXPECT_TRUE(server_->Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserEndToEnd,
                         ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& info) { return std::string(BrowserName(info.param)); });

}  // namespace
}  // namespace orv::e2e
