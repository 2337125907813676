// The control's host thread against releases and hosts that misbehave: a
// released control is never touched again, the page's thread never waits
// for the host, and every host ends and is reaped.
#include <gtest/gtest.h>

#include "ControlHarness.h"
#include "Kestrix/HostLink.h"
#include "Kestrix/KestrixModule.h"

namespace orv::kestrix::test {
namespace {

class ControlThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override { HostLink::SetGraceForTesting(1s); }
    void TearDown() override { EXPECT_TRUE(WaitForModuleUnload()); }
    ControlSandbox sandbox;
    BrowserSite site{L"http://localhost/app", URLZONE_INTRANET};
};

TEST_F(ControlThreadsTest, ReleaseWhileTheHostFloodsThePage) {
    sandbox.InstallStandIn("flood");
    // Two controls in one process share the logging set-up; releasing one
    // must not disturb the other's thread.
    auto first = std::make_unique<Page>(&site);
    Page second(&site);
    const pid_t firstPid = first->HostPid(), secondPid = second.HostPid();
    ASSERT_GT(firstPid, 0);
    ASSERT_GT(secondPid, 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(first->Send(R"({"type":"confirm","id":"1"})"), S_OK);
        first->WaitFor([&] { return first->Sink().ReadyCount() > i * 10; }, 2s);
        first->Get();
    }
    EXPECT_GT(first->Sink().ReadyCount(), 100);
    first.reset();
    const int before = second.Sink().ReadyCount();
    EXPECT_TRUE(second.WaitFor([&] { return second.Sink().ReadyCount() > before + 100; }));
    while (second.Available() > 0) second.Get();
    EXPECT_TRUE(second.Sink().OnOwnerThread());
    second.Release();
    EXPECT_TRUE(WaitForModuleUnload());
    EXPECT_TRUE(ProcessGone(firstPid));
    EXPECT_TRUE(ProcessGone(secondPid));
}

TEST_F(ControlThreadsTest, ReleaseWithAHungHost) {
    sandbox.InstallStandIn("hang");
    Page page(&site);
    const pid_t pid = page.HostPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(page.Send(R"({"type":"confirm","id":"1"})"), S_OK);
    page.Release();
    // The control is gone at once; its thread stays, holding the module,
    // until the host that ignores "close" has been stopped and reaped.
    EXPECT_GT(CKestrixModule::LockCount(), 0);
    EXPECT_TRUE(WaitForModuleUnload());
    EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(ControlThreadsTest, AHostThatDoesNotReadNeverBlocksThePage) {
    sandbox.InstallStandIn("hang");
    Page page(&site);
    const std::string big = R"({"type":"call","content":")" + std::string(4000000, 'A') + "\"}";
    HRESULT hr = S_OK;
    int sent = 0;
    for (; sent < 10 && hr == S_OK; ++sent) hr = page.Send(big);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_LE(sent, 6);
    std::optional<std::string> error = page.Get();
    ASSERT_TRUE(error);
    EXPECT_EQ(Member(*error, "number"), "11006");
    EXPECT_NE(DecodeBase64(Member(*error, "content"))
                  .find("WriteToHostSTDIN: the host does not read its input."),
              std::string::npos);
}

}  // namespace
}  // namespace orv::kestrix::test
