// A program linked with deferred-library stubs against a fixture library:
// the library loads at the first call, arguments of every kind arrive
// intact, and a library that is gone gives an error the caller can catch.
// The calls run in children told where the library is: a sanitizer's own
// dlopen does not search the program's run path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/DeferredLibraries.h"
#include "platform/Processes.h"
#include "platform/Spawn.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

extern "C" {
long orv_fixture_sum(long a, long b, long c, long d, long e, long f, long g, long h);
double orv_fixture_mix(int n, double a, float b, double c, double d, double e, double f, double g,
                       double h, double i);
double orv_fixture_varsum(int count, ...);
void orv_fixture_throw(const char* text);
int orv_fixture_errno();
}

namespace {

constexpr char kFixture[] = "liborv_deferred_fixture.so";
constexpr char kChildVariable[] = "ORV_DEFERRED_CHILD";

bool FixtureLoaded() {
    void* handle = dlopen(kFixture, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Runs this program's cases `filter` in a child that finds the fixture
// library through `libraryPath` only, from a copy of the program in a folder
// of its own so that its run path leads nowhere; returns the exit status.
int RunChild(const std::string& filter, const std::string& libraryPath) {
    namespace fs = std::filesystem;
    const orvtest::TempFolder folder("orv-deferred");
    const std::string copy = folder.File("program");
    fs::copy_file(orv::platform::ExecutablePath(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    orv::platform::SpawnOptions options;
    options.argv = {copy, "--gtest_filter=" + filter};
    options.environment =
        orv::platform::EnvironmentWith({{kChildVariable, "1"}, {"LD_LIBRARY_PATH", libraryPath}});
    options.closeOthers = false;
    const orv::platform::SpawnResult child = orv::platform::Spawn(options);
    if (!child) return -1;
    return orv::platform::ExitCodeOf(orv::platform::WaitChild(child.pid).value_or(-1));
}

}  // namespace

TEST(DeferredLibraries, StubsCallTheLibraryOnceItIsFound) {
    if (orvtest::Env(kChildVariable)) GTEST_SKIP();
    EXPECT_EQ(RunChild("DeferredLibrariesChild.Found*", ORV_DEFERRED_FIXTURE_DIR), 0);
}

// The loader's search and the library's start-up code set errno, which the
// first call must not pass on to its caller or to the function.
TEST(DeferredLibraries, FirstCallKeepsErrno) {
    if (orvtest::Env(kChildVariable)) GTEST_SKIP();
    EXPECT_EQ(RunChild("DeferredLibrariesChild.Errno*",
                       std::string("/nonexistent-orv-folder:") + ORV_DEFERRED_FIXTURE_DIR),
              0);
}

TEST(DeferredLibraries, MissingLibraryIsAnErrorNotACrash) {
    if (orvtest::Env(kChildVariable)) GTEST_SKIP();
    EXPECT_EQ(RunChild("DeferredLibrariesChild.Missing*", "/nonexistent"), 0);
}

// The cases below run only in the children of the two above.
TEST(DeferredLibrariesChild, FoundLoadsAtFirstCallAndPassesEveryArgumentKind) {
    if (!orvtest::Env(kChildVariable)) GTEST_SKIP();
    EXPECT_FALSE(FixtureLoaded());
    EXPECT_EQ(orv_fixture_sum(1, 2, 3, 4, 5, 6, 7, 8), 204);
    EXPECT_TRUE(FixtureLoaded());
    EXPECT_DOUBLE_EQ(orv_fixture_mix(1, 1.5, 0.25f, 1, 1, 1, 1, 1, 1, 0.5), 40.5);
    EXPECT_DOUBLE_EQ(orv_fixture_varsum(3, 0.5, 1.25, 2.0), 3.75);
    // Second calls go straight through the filled slot.
    EXPECT_EQ(orv_fixture_sum(-1, 0, 0, 0, 0, 0, 0, 1), 7);
    EXPECT_DOUBLE_EQ(orv_fixture_varsum(0), 0);
}

TEST(DeferredLibrariesChild, FoundLibraryExceptionsReachTheCaller) {
    if (!orvtest::Env(kChildVariable)) GTEST_SKIP();
    try {
        orv_fixture_throw("from the library");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the library");
    }
}

TEST(DeferredLibrariesChild, ErrnoIsTheCallersAcrossTheFirstCall) {
    if (!orvtest::Env(kChildVariable)) GTEST_SKIP();
    ASSERT_FALSE(FixtureLoaded());
    errno = 4242;
    const int seen = orv_fixture_errno();
    const int after = errno;
    EXPECT_TRUE(FixtureLoaded());
    EXPECT_EQ(seen, 4242);
    EXPECT_EQ(after, 4242);
}

TEST(DeferredLibrariesChild, MissingFirstCallThrowsNamingTheLibrary) {
    if (!orvtest::Env(kChildVariable)) GTEST_SKIP();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            orv_fixture_varsum(2, 1.0, 2.0);
            FAIL() << "no exception";
        } catch (const orv::platform::DeferredLibraryError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("cannot load ") + kFixture),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(DeferredLibraries, ResolverNamesWhatIsMissing) {
    if (orvtest::Env(kChildVariable)) GTEST_SKIP();
    const char* sonames[] = {"libm.so.6", "liborv-no-such-library.so.1"};
    const char* names[] = {"cos", "orv_no_such_function", "cos"};
    const std::uint32_t libraryOf[] = {0, 0, 1};
    void* slots[] = {nullptr, nullptr, nullptr};
    const OrvDeferredTable table{sonames, names, libraryOf, slots, 3};

    void* cosine = orv_deferred_resolve(&table, 0);
    EXPECT_EQ(cosine, dlsym(RTLD_DEFAULT, "cos"));
    EXPECT_EQ(slots[0], cosine);

    struct Case {
        std::uint32_t index;
        const char* message;
    };
    for (const Case& c :
         {Case{1, "cannot find orv_no_such_function in libm.so.6"},
          Case{2, "cannot load liborv-no-such-library.so.1"}, Case{3, "out of range"}}) {
        try {
            orv_deferred_resolve(&table, c.index);
            ADD_FAILURE() << "no error for " << c.index;
        } catch (const orv::platform::DeferredLibraryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(slots[1], nullptr);
}
