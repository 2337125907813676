// A browser process that runs confined must not get a host started from it:
// the host would run outside the browser's sandbox. Built twice, once for
// each way a browser can be confined, since neither can be undone.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

#include "ControlHarness.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/Spawn.h"

#ifdef ORV_TEST_PROTECTED_MODE
// The browser side says it runs in Protected Mode.
extern "C" int32_t IEIsProtectedModeProcess(int32_t* protectedMode) {
    *protectedMode = 1;
    return 0;
}
#endif

namespace orv::kestrix::test {
namespace {

void ExpectNoHostFromAConfinedBrowser() {
    ControlSandbox sandbox;
    sandbox.InstallStandIn("echo");
#ifdef ORV_TEST_PROTECTED_MODE
    const std::string message = "CreateHostProcess: IE process is running in Protected Mode.";
#else
    // A filter that allows everything still puts the process under seccomp,
    // as sandboxed browser processes are.
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    const std::string message = "CreateHostProcess: IE process is running in Low Integrity Level.";
#endif
    BrowserSite site(L"http://localhost/", URLZONE_INTRANET);
    Page page(&site);
    const std::string text =
        "Kestrix: Description: Wrong IE integrity level or Protected Mode.   "
        "Message: " +
        message;
    EXPECT_EQ(page.Get(), "{\"type\":\"error\",\"number\":11005,\"content\":\"" +
                              Base64Encode(text.data(), static_cast<int>(text.size())) + "\"}");
    EXPECT_EQ(page.HostPid(), -1);
    EXPECT_TRUE(orv::platform::HasNoChildren());
}

#ifdef ORV_TEST_PROTECTED_MODE
TEST(ControlConfinementTest, ABrowserInProtectedModeGetsNoHost) {
    ExpectNoHostFromAConfinedBrowser();
}
#else
TEST(ControlConfinementTest, ABrowserUnderSeccompGetsNoHost) { ExpectNoHostFromAConfinedBrowser(); }
#endif

}  // namespace
}  // namespace orv::kestrix::test
