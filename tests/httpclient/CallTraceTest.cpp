// The call-trace library: inactive without a context, and with one the
// scopes it keeps, its dump text and file, and the fatal bookkeeping checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "httpclient/CallTrace.h"
#include "httpclient/OpenSSLHooks.h"

using namespace ORVHttpClientLib;

namespace {

// Each test gets a folder named after the process id and the test name, so tests do not see each
// other's dump files.
class CallTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("orv-trace-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        // The context is destroyed after every test, so each test starts without one.
        CallTraceDestroyContext();
        std::filesystem::remove_all(folder);
    }
    // keepAll and shared go straight into the settings. The other values set the dump folder, the
    // file-name prefix checked below as "dump_", and the ".." indentation seen in the expected
    // text.
    void Create(bool keepAll = false, bool shared = true) {
        CallTraceSettings settings;
        settings.dumpFolder = folder.string();
        settings.dumpPrefix = "dump";
        settings.indentation = "..";
        settings.keepAll = keepAll;
        settings.shared = shared;
        CallTraceCreateContext(settings);
    }
    std::vector<std::filesystem::path> Dumps() {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path());
        return files;
    }
    std::filesystem::path folder;
};

// Times vary; replace every "[...]" by "[T]".
std::string WithoutTimes(const std::string& text) {
    // Brackets are dropped together with their content and replaced by "[T]"; e.g. "<a [12.3]>"
    // becomes "<a [T]>". Brackets are not expected to nest.
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (c == '[') {
            inside = true;
            out += "[T]";
        } else if (c == ']') {
            inside = false;
        } else if (!inside) {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Without a context every call records nothing, the OpenSSL hooks can still be called, and no dump
// file appears.
TEST_F(CallTraceTest, InactiveWithoutContext) {
    EXPECT_EQ(CallTraceCurrentThread(), nullptr);
    EXPECT_EQ(CallTraceEnter("f.cpp", 1, "f"), nullptr);
    CallTraceLeave(nullptr, 0);
    CallTraceLine("nothing %d", 1);
    ORV_OpenSSL_SSL_Startup();
    ORV_OpenSSL_Crypto_Cleanup();
    EXPECT_EQ(CallTraceDump(nullptr, nullptr), nullptr);
    EXPECT_TRUE(Dumps().empty());
}

// A scope left with code 0 is dropped together with its lines, while scopes left with -1 are kept.
// A line containing a newline continues at the current indentation without another time stamp.
TEST_F(CallTraceTest, KeepsOnlyScopesThatEndInError) {
    Create();
    CallTraceThread* record = CallTraceCurrentThread();
    ASSERT_NE(record, nullptr);
    CallTraceEntry* ok = CallTraceEnter("a.cpp", 10, "Fine");
    CallTraceLine("dropped with its scope");
    CallTraceLeave(ok, 0);
    CallTraceEntry* outer = CallTraceEnter("b.cpp", 20, "Outer");
    CallTraceSetLine(21);
    CallTraceLine("two\nlines");
    CallTraceEntry* inner = CallTraceEnter("b.cpp", 30, "Inner");
    CallTraceLeave(inner, -1);
    CallTraceLeave(outer, -1);
    // Leaving a null entry with -1 sets the return code shown on the last line without closing any
    // scope.
    CallTraceLeave(nullptr, -1);
    EXPECT_EQ(WithoutTimes(CallTraceText(record)),
              "*** thread 1 (TID=0)\n"
              "<Outer @ b.cpp:20 [T]>\n"
              "..[T] L:21 two\n"
              "..lines\n"
              "..<Inner @ b.cpp:30 [T]>\n"
              "..</Inner [T]>\n"
              "</Outer [T]>\n"
              "*** retcode is -1");
}

// With keepAll set, code 0 scopes are kept, yet code 1 still drops its scope.
TEST_F(CallTraceTest, CodeOneAlwaysDropsAndKeepAllKeeps) {
    Create(true);
    CallTraceThread* record = CallTraceCurrentThread();
    CallTraceLeave(CallTraceEnter("a.cpp", 1, "Kept"), 0);
    CallTraceLeave(CallTraceEnter("a.cpp", 2, "Dropped"), 1);
    std::string text = WithoutTimes(CallTraceText(record));
    EXPECT_NE(text.find("<Kept @ a.cpp:1 [T]>"), std::string::npos);
    EXPECT_EQ(text.find("Dropped"), std::string::npos);
}

// A caller-supplied FILE gives the fixed name *user_defined*. With null, each dump creates a new
// file in the dump folder that only its owner can read and write.
TEST_F(CallTraceTest, DumpsToAGivenFileOrAPrivateDumpFile) {
    Create();
    CallTraceThread* record = CallTraceCurrentThread();
    CallTraceLine("%s", "hello");
    FILE* file = tmpfile();
    EXPECT_STREQ(CallTraceDump(record, file), "*user_defined*");
    fclose(file);
    const char* first = CallTraceDump(record, nullptr);
    ASSERT_NE(first, nullptr);
    std::string firstName = first;
    const char* second = CallTraceDump(record, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(firstName, second);
    struct stat info {};
    ASSERT_EQ(stat(firstName.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(firstName).filename().string().rfind("dump_", 0), 0u);
    std::ifstream in(firstName);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" hello\n*** retcode is 0"), std::string::npos);
}

// With shared off, only threads registered by CallTraceAddThread get a record; CallTraceEnter
// returns null on any other thread.
TEST_F(CallTraceTest, ThreadsWithoutRecordsAreNotTraced) {
    Create(false, false);
    EXPECT_EQ(CallTraceCurrentThread(), nullptr);
    CallTraceAddThread();
    ASSERT_NE(CallTraceCurrentThread(), nullptr);
    std::thread other([] { EXPECT_EQ(CallTraceEnter("t.cpp", 1, "Other"), nullptr); });
    other.join();
}

TEST_F(CallTraceTest, BrokenBookkeepingDumpsAndAborts) {
    Create();
    // Any pointer that is not one of the record's entries; it is only compared.
    int notAnEntry = 0;
    // EXPECT_DEATH runs each statement in a child process. The dump each abort writes stays in the
    // folder and is counted afterwards.
    EXPECT_DEATH(CallTraceLeave(reinterpret_cast<CallTraceEntry*>(&notAnEntry), 0), "");
    EXPECT_DEATH(
        {
            CallTraceEntry* outer = CallTraceEnter("m.cpp", 1, "Outer");
            CallTraceEnter("m.cpp", 2, "Inner");
            CallTraceLeave(outer, 0);
        },
        "");
    std::vector<std::filesystem::path> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 2u);
    std::string all;
    for (const auto& path : dumps) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    // The combined text must hold the error banner and both messages: the unknown pointer from the
    // first child and the one extra enter from the second.
    EXPECT_NE(all.find("========================== ERROR =========================="),
              std::string::npos);
    EXPECT_NE(all.find("orv_bt_check_pointer(): unknown pointer"), std::string::npos);
    EXPECT_NE(all.find("orv_bt_check_parity(): enter/leave mismatch (1 more enter())"),
              std::string::npos);
}
