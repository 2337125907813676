// Automatic proxy configuration through the real libproxy and its GNOME
// module, reading a keyfile of GNOME's settings, with a script server on
// 127.0.0.1 that accepts and does not answer until the test lets it go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestHelpers.h"
#include "httpclient/ProxyDetector.h"
#include "support/StuckScriptServer.h"
#include "support/TestFiles.h"

using namespace ORVHttpClientLib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

ProxyLookup Detect(Clock::duration wait, std::vector<std::string>& proxies) {
    return DetectProxyWithLibproxy("https://pac-stuck.test/x", Clock::now() + wait, proxies);
}

}  // namespace

// One sequence: the settings are read once per process, and the lookups
// left stuck are this process's for good. (A request's time-out through the
// client is the host's test: GIO's own threads, which this program would
// start, are not visible to the thread checker.)
TEST(ProxyDetectorTest, AScriptThatNeverComesEndsEachLookupAtItsDeadline) {
    orvtest::StuckScriptServer script;
    orvtest::TempFolder config;
    const std::string settings = config.Path() + "/glib-2.0/settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "/keyfile")
        << "[system/proxy]\nmode='auto'\nautoconfig-url='" << script.Origin() << "/p.pac'\n";
    orvtest::ClearProxyEnvironment();
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("DESKTOP_SESSION", "gnome", 1);

    std::vector<std::string> proxies;
    auto begin = Clock::now();
    EXPECT_EQ(Detect(1s, proxies), ProxyLookup::TimedOut);
    EXPECT_GE(Clock::now() - begin, 1s);
    EXPECT_LT(Clock::now() - begin, 5s);

    // Each lookup left stuck takes a new thread, up to the bound; past it
    // lookups wait, and time out, without reaching the server.
    for (int i = 0; i < kMostProxyDetectors; ++i)
        EXPECT_EQ(Detect(300ms, proxies), ProxyLookup::TimedOut);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(script.Connections(), kMostProxyDetectors);

    // Once the server hangs up, libproxy answers (no script: no proxy) and
    // lookups are served again.
    script.Release();
    proxies.clear();
    EXPECT_EQ(Detect(20s, proxies), ProxyLookup::Found);
    EXPECT_EQ(proxies, std::vector<std::string>{"direct://"});
}
