// A headless browser can start here and run the test extension, whose
// script comes from the test's own server; no host takes part.
#include "e2e/BrowserTestFixture.h"

namespace orv::e2e {
namespace {

using BrowserStart = BrowserEndToEnd;

TEST_P(BrowserStart, BrowserStartsHeadlessAndRunsTheExtension) {
    Json::Value steps(Json::arrayValue);
    steps.append(Gate("go"));
    Launch(steps);
    server_->Open("go");
    Json::Value result = Result(0);
    EXPECT_EQ(result["kind"].asString(), "released");
    EXPECT_EQ(result["extensionId"].asString(), TestExtensionId(GetParam()));
    EXPECT_TRUE(server_->WaitDone(deadline_));
    EXPECT_EQ(server_->ScriptFetches(), 1) << "the extension started its script again";
    EXPECT_TRUE(server_->Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserStart,
                         ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& test) { return std::string(BrowserName(test.param)); });

}  // namespace
}  // namespace orv::e2e
