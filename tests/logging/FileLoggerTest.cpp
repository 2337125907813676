#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/TextUtils.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"
#include "platform/Spawn.h"
#include "support/TestFiles.h"

namespace host = ORVBRENMARHOST_NAMESPACE;
using host::Logger;

namespace {

// "2026-01-31 23:59:58,123 [pid-tid] LEVEL name - text". The long text is
// cut off by hand: std::regex recurses per character.
const std::regex kHead(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(\d+)-(\d+)\]$)");

struct Line {
    unsigned long pid = 0, tid = 0;
    std::string level, name, text;
};

bool Parse(const std::string& raw, Line& line) {
    size_t close = raw.find("] ");
    if (close == std::string::npos || raw.size() < close + 8 || raw[close + 7] != ' ') return false;
    std::smatch m;
    std::string head = raw.substr(0, close + 1);
    if (!std::regex_match(head, m, kHead)) return false;
    line.pid = std::stoul(m[1]);
    line.tid = std::stoul(m[2]);
    line.level = raw.substr(close + 2, 5);
    size_t dash = raw.find(" - ", close + 8);
    if (dash == std::string::npos) return false;
    line.name = raw.substr(close + 8, dash - close - 8);
    line.text = raw.substr(dash + 3);
    return true;
}

// Sets the file logger up as the host's start-up does.
class FileLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { Configure(log, FLOG_LEVEL_DEBUG); }
    void TearDown() override {
        host::SetLogOps(nullptr);
        host::SetLogPrefix(nullptr);
        FLOG_SetSizeLimit(0, 0);
        FLOG_SetConfig(nullptr, 0, nullptr);
    }
    void Configure(const std::string& path, int level) {
        LogOps ops;
        FLOG_InitOps(&ops);
        FLOG_SetConfig(path.c_str(), level, "");
        host::SetLogOps(&ops);
        host::SetLogPrefix(L"ORVBrenmarHost");
    }
    orvtest::TempFolder folder;
    std::string log = folder.File("log.txt");
};

TEST_F(FileLoggerTest, InitOpsFillsTwelveEntries) {
    LogOps ops;
    ops.reserved = reinterpret_cast<LogReservedFn>(&FLOG_InitOps);
    FLOG_InitOps(&ops);
    EXPECT_EQ(ops.create, &FLOG_Create);
    EXPECT_EQ(ops.isDebugEnabled, &FLOG_IsDebugEnabled);
    EXPECT_EQ(ops.debug, &FLOG_Debug);
    EXPECT_EQ(ops.reserved, nullptr);
    FLOG_InitOps(nullptr);
}

TEST_F(FileLoggerTest, LinesHaveTheExactFormat) {
    {
        Logger root(L".ORVBrenmarHost");
        Logger receiver(L"Receiver");
        root.Error(L"started");
        receiver.Warn(L"ReadStdinMessage(): 100% read");
        receiver.Info(L"caf\u00e9 \u20ac \U0001F600");
        receiver.DebugF(L"GetBrowserAndCmdPID: server PID from STDOUT handle: %lu", 42ul);
        FLOG_Fatal(nullptr, L"ignored");
    }
    std::string raw = orvtest::ReadFile(log);
    ASSERT_FALSE(raw.empty());
    EXPECT_NE(raw.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    auto lines = orvtest::ReadLines(log);
    ASSERT_EQ(lines.size(), 4u);

    struct Expected {
        const char* prefix;  // level, padding and name as they stand in the line
        const char* text;
    } expected[] = {
        {"ERROR ORVBrenmarHost - ", "started"},
        {"WARN  ORVBrenmarHost.Receiver - ", "ReadStdinMessage(): 100% read"},
        {"INFO  ORVBrenmarHost.Receiver - ", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"DEBUG ORVBrenmarHost.Receiver - ",
         "GetBrowserAndCmdPID: server PID from STDOUT handle: 42"},
    };
    const std::string bracket =
        "[" + std::to_string(getpid()) + "-" + std::to_string(syscall(SYS_gettid)) + "] ";
    for (size_t i = 0; i < lines.size(); ++i) {
        Line line;
        ASSERT_TRUE(Parse(lines[i], line)) << lines[i];
        EXPECT_EQ(lines[i].substr(24), bracket + expected[i].prefix + expected[i].text);
    }
}

TEST_F(FileLoggerTest, RecordLevelFiltersLines) {
    Configure(log, FLOG_LEVEL_WARN);
    void* handle = nullptr;
    ASSERT_EQ(FLOG_Create(L"Levels", &handle), 1);
    EXPECT_EQ(FLOG_IsFatalEnabled(handle), 1);
    EXPECT_EQ(FLOG_IsErrorEnabled(handle), 1);
    EXPECT_EQ(FLOG_IsWarnEnabled(handle), 1);
    EXPECT_EQ(FLOG_IsInfoEnabled(handle), 0);
    EXPECT_EQ(FLOG_IsDebugEnabled(handle), 0);
    FLOG_Fatal(handle, L"f");
    FLOG_Error(handle, L"e");
    FLOG_Warn(handle, L"w");
    FLOG_Info(handle, L"i");
    FLOG_Debug(handle, L"d");
    FLOG_Destroy(handle);

    std::vector<std::string> levels;
    for (const std::string& raw : orvtest::ReadLines(log)) {
        Line line;
        ASSERT_TRUE(Parse(raw, line)) << raw;
        levels.push_back(line.level + line.text);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"FATALf", "ERRORe", "WARN w"}));
}

TEST_F(FileLoggerTest, RecordsKeepTheConfigOfTheirCreation) {
    std::string other = folder.File("other.txt");
    void* early = nullptr;
    void* unnamed = nullptr;
    ASSERT_EQ(FLOG_Create(L"Early", &early), 1);
    FLOG_SetConfig(other.c_str(), FLOG_LEVEL_ERROR, "");
    ASSERT_EQ(FLOG_Create(nullptr, &unnamed), 1);
    FLOG_SetConfig(other.c_str(), FLOG_LEVEL_NONE, "");
    void* silent = nullptr;
    ASSERT_EQ(FLOG_Create(L"", &silent), 1);
    EXPECT_EQ(FLOG_Create(L"x", nullptr), 0);

    FLOG_Debug(early, L"to the first file");
    FLOG_Error(unnamed, L"to the second file");
    FLOG_Warn(unnamed, L"dropped by level");
    FLOG_Fatal(silent, L"level 0 never writes");
    EXPECT_EQ(FLOG_IsFatalEnabled(silent), 0);
    for (void* h : {early, unnamed, silent}) FLOG_Destroy(h);

    auto first = orvtest::ReadLines(log);
    auto second = orvtest::ReadLines(other);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    Line line;
    ASSERT_TRUE(Parse(second[0], line));
    EXPECT_EQ(line.name, "null");
    EXPECT_EQ(line.text, "to the second file");
}

TEST_F(FileLoggerTest, ForeignHandlesAreIgnored) {
    // Memory that looks like a record but was not made by the logger.
    struct {
        unsigned a = 60, b = 0x3D5ECCFD;
        int level = 5;
    } lookalike;
    long page = sysconf(_SC_PAGESIZE);
    void* unmapped = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    void* destroyed = nullptr;
    ASSERT_EQ(FLOG_Create(L"Gone", &destroyed), 1);
    FLOG_Destroy(destroyed);

    for (void* h : {static_cast<void*>(&lookalike), unmapped, destroyed}) {
        EXPECT_EQ(FLOG_CheckHandle(h), nullptr);
        EXPECT_EQ(FLOG_IsFatalEnabled(h), 0);
        FLOG_Error(h, L"must not be written");
        FLOG_Destroy(h);
    }
    munmap(unmapped, page);
    EXPECT_EQ(FLOG_CheckHandle(nullptr), nullptr);
    EXPECT_TRUE(orvtest::ReadFile(log).empty());

    void* live = nullptr;
    ASSERT_EQ(FLOG_Create(L"Live", &live), 1);
    EXPECT_EQ(FLOG_CheckHandle(live), live);
    FLOG_Destroy(live);
}

TEST_F(FileLoggerTest, UnwritableFileIsSilentAndKeepsErrno) {
    Configure(folder.File("missing/folder/log.txt"), FLOG_LEVEL_DEBUG);
    Logger logger(L"Lost");
    errno = 1234;
    logger.Error(L"nowhere to go");
    logger.InfoF(L"%d", 1);
    EXPECT_EQ(errno, 1234);
    Configure(log, FLOG_LEVEL_DEBUG);
    Logger written(L"Written");
    errno = 4321;
    written.Info(L"here");
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(orvtest::ReadLines(log).size(), 1u);
}

// Descriptors of this process open on `path`'s current file.
int DescriptorsOn(const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (stat(entry.path().c_str(), &info) == 0 && info.st_dev == target.st_dev &&
            info.st_ino == target.st_ino)
            ++count;
    }
    return count;
}

std::vector<std::string> Texts(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& raw : orvtest::ReadLines(path)) {
        Line line;
        texts.push_back(Parse(raw, line) ? line.text : "unparsed: " + raw);
    }
    return texts;
}

// Whatever happens to the file between two lines, the second line lands in
// the file that the path names then, as if each line opened the path.
TEST_F(FileLoggerTest, LinesFollowTheFileThePathNames) {
    const std::string moved = folder.File("moved.txt");
    const std::string other = folder.File("other.txt");
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> atPath;  // texts at the log path afterwards
        std::vector<std::string> atMoved;
    } cases[] = {
        {"nothing", [] {}, {"before", "after"}, {}},
        {"removed", [&] { std::remove(log.c_str()); }, {"after"}, {}},
        {"renamed away", [&] { std::rename(log.c_str(), moved.c_str()); }, {"after"}, {"before"}},
        {"replaced by a rename",
         [&] {
             std::ofstream(other) << "kept\n";
             std::rename(other.c_str(), log.c_str());
         },
         {"unparsed: kept", "after"},
         {}},
        {"removed and created empty",
         [&] {
             std::remove(log.c_str());
             std::ofstream{log};
         },
         {"after"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log.c_str());
        std::remove(moved.c_str());
        Configure(log, FLOG_LEVEL_DEBUG);
        Logger logger(L"Follow");
        logger.Info(L"before");
        c.change();
        errno = 77;
        logger.Info(L"after");
        EXPECT_EQ(errno, 77);
        EXPECT_EQ(Texts(log), c.atPath);
        EXPECT_EQ(Texts(moved), c.atMoved);
        EXPECT_LE(DescriptorsOn(log), 1);
        EXPECT_EQ(DescriptorsOn(moved), 0);
    }
}

// The start-up trim empties the file in place and writes its tail back: a
// later line follows that tail directly, with no gap where the old end was.
TEST_F(FileLoggerTest, LinesAfterATrimFollowTheKeptTail) {
    Logger logger(L"Trim");
    for (int i = 0; i < 50; ++i) logger.Info((L"line " + std::to_wstring(i)).c_str());
    const std::string before = orvtest::ReadFile(log);
    ASSERT_TRUE(host::TrimLogFile(log, 100));
    logger.Info(L"after the trim");
    const std::string after = orvtest::ReadFile(log);
    ASSERT_GT(after.size(), 100u);
    EXPECT_EQ(after.substr(0, 100), before.substr(before.size() - 100));
    EXPECT_EQ(after.find('\0'), std::string::npos);
    EXPECT_EQ(Texts(log).back(), "after the trim");
}

// Past its limit the file is cut to its tail before the next line, so the
// file never holds more than the limit and the newest line is always whole.
TEST_F(FileLoggerTest, TheSizeLimitTrimsBeforeTheLineIsWritten) {
    FLOG_SetSizeLimit(20000, 5000);
    Logger logger(L"Cap");
    std::size_t largest = 0;
    for (int i = 0; i < 2000; ++i) {
        logger.Info((L"line " + std::to_wstring(i) + L" " + std::wstring(i % 97, L'z')).c_str());
        largest = std::max(largest, orvtest::ReadFile(log).size());
    }
    EXPECT_LE(largest, 20000u);
    const std::vector<std::string> texts = Texts(log);
    ASSERT_GT(texts.size(), 10u);
    EXPECT_EQ(texts.back(), "line 1999 " + std::string(1999 % 97, 'z'));
    // Only the first line of what was kept can be a cut one.
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_EQ(texts[i].rfind("line ", 0), 0u) << texts[i];
}

// Control characters in a text cannot start a line of their own; line feeds
// that end the text stay, as the banner's does.
TEST_F(FileLoggerTest, ControlCharactersAreEscaped) {
    Logger logger(L"Escape");
    logger.Info(
        L"a\nb\rc\td\x01"
        L"e\x7f"
        L"\x85"
        L"f\n");
    const std::vector<std::string> lines = orvtest::ReadLines(log);
    ASSERT_EQ(lines.size(), 2u);
    Line line;
    ASSERT_TRUE(Parse(lines[0], line));
    EXPECT_EQ(line.text, "a\\nb\\rc\td\\x01e\\x7F\\u0085f");
    EXPECT_EQ(lines[1], "");
}

// Printable text is copied in steps of several characters: a character of
// any other kind, at any place in or after such a step, still gets its own
// form, and the text around it is kept whole.
TEST_F(FileLoggerTest, EveryCharacterKeepsItsFormWhereverItStands) {
    const struct {
        wchar_t character;
        std::string written;
    } cases[] = {
        {L'\x01', "\\x01"},
        {L'\x1f', "\\x1F"},
        {L'\x7f', "\\x7F"},
        {L'\x9f', "\\u009F"},
        {L'\t', "\t"},
        {L'\u00e9', "\xc3\xa9"},
        {L'\u20ac', "\xe2\x82\xac"},
        {static_cast<wchar_t>(0x1F600), "\xf0\x9f\x98\x80"},
        {static_cast<wchar_t>(0xD800), "\xef\xbf\xbd"},
        {static_cast<wchar_t>(0x110000), "\xef\xbf\xbd"},
        {static_cast<wchar_t>(-1), "\xef\xbf\xbd"},
    };
    Logger logger(L"Steps");
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        for (std::size_t length : {1u, 7u, 8u, 9u, 17u, 40u}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::wstring text(length, L'a');
                for (std::size_t k = 0; k < length; ++k)
                    text[k] = static_cast<wchar_t>(L' ' + k % 95);
                text[at] = c.character;
                std::string written;
                for (std::size_t k = 0; k < length; ++k)
                    written += k == at ? c.written : std::string(1, static_cast<char>(text[k]));
                logger.Info(text.c_str());
                expected.push_back(written);
            }
        }
    }
    const std::vector<std::string> lines = orvtest::ReadLines(log);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Line line;
        ASSERT_TRUE(Parse(lines[i], line)) << lines[i];
        EXPECT_EQ(line.text, expected[i]) << "line " << i;
    }
}

// A FIFO or a link at the path is not written to, and opening it never hangs.
TEST_F(FileLoggerTest, OnlyARegularFileAtThePathIsWritten) {
    const std::string target = folder.File("target.txt");
    std::ofstream(target) << "kept\n";
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        std::remove(log.c_str());
        if (fifo)
            ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        else
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        Configure(log, FLOG_LEVEL_DEBUG);
        Logger logger(L"Special");
        logger.Info(L"dropped");
        EXPECT_EQ(orvtest::ReadFile(target), "kept\n");
        EXPECT_FALSE(host::TrimLogFile(log, 1));
        EXPECT_EQ(orvtest::ReadFile(target), "kept\n");
    }
}

// Buffered lines wait for a flush, come out whole and in order, and a fatal
// signal writes those still pending before the process dies.
TEST_F(FileLoggerTest, BufferedLinesReachTheFileByFlushOrByAFatalSignal) {
    Logger logger(L"Buffered");
    FLOG_SetBuffered(1);
    logger.Info(L"first");
    logger.Warn(L"second");
    EXPECT_TRUE(Texts(log).empty());
    errno = 33;
    FLOG_Flush();
    EXPECT_EQ(errno, 33);
    EXPECT_EQ(Texts(log), (std::vector<std::string>{"first", "second"}));

    for (int signal : {SIGSEGV, SIGABRT, SIGTERM}) {
        SCOPED_TRACE(signal);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            logger.Info((L"dying of " + std::to_wstring(signal)).c_str());
            raise(signal);
            _exit(0);
        }
        const std::optional<int> waited = orv::platform::WaitChild(child);
        ASSERT_TRUE(waited);
        const int status = *waited;
        // A sanitizer's own handler may end it another way, after ours.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(Texts(log).back(), "dying of " + std::to_string(signal));
    }
    // Lines larger than the buffer, and many small ones, keep their order.
    const std::wstring big(100000, L'b');
    for (int i = 0; i < 3000; ++i)
        logger.Info(i == 1500 ? big.c_str() : std::to_wstring(i).c_str());
    FLOG_SetBuffered(0);
    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), 3005u);
    for (int i = 0; i < 3000; ++i)
        EXPECT_EQ(texts[5 + i], i == 1500 ? std::string(100000, 'b') : std::to_string(i)) << i;
}

volatile bool g_stackWithoutEnd = true;

// Uses up the stack; the frame's bytes keep it from becoming a loop.
int Overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_stackWithoutEnd) return frame[0];
    return Overflow(depth + 1) + frame[0];
}

// A thread that dies of a stack overflow has no stack left for the signal
// handler but the one it was given: the pending line still reaches the file.
TEST_F(FileLoggerTest, AThreadThatOverflowsItsStackStillWritesThePendingLines) {
    Logger logger(L"Overflow");
    FLOG_SetBuffered(1);
    logger.Info(L"started");
    FLOG_Flush();
    for (bool mainThread : {true, false}) {
        const std::wstring text = mainThread ? L"main thread overflows" : L"thread overflows";
        SCOPED_TRACE(host::WideToNarrow(text, "UTF-8"));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto die = [&] {
                FLOG_UseSignalStack();
                logger.Info(text.c_str());
                Overflow(0);
            };
            if (mainThread)
                die();
            else
                std::thread(die).join();
            _exit(0);
        }
        const std::optional<int> waited = orv::platform::WaitChild(child);
        ASSERT_TRUE(waited);
        const int status = *waited;
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::vector<std::string> texts = Texts(log);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), host::WideToNarrow(text, "UTF-8"));
    }
    FLOG_SetBuffered(0);
}

// A pending line may wait out its grace and no longer; a blocking thread
// writes it once the grace is spent.
TEST_F(FileLoggerTest, PendingLinesHaveAGraceThatRunsOut) {
    Logger logger(L"Grace");
    FLOG_SetBuffered(1);
    EXPECT_EQ(FLOG_PendingGraceMs(), -1);
    logger.Info(L"waiting");
    const int grace = FLOG_PendingGraceMs();
    EXPECT_GE(grace, 0);
    EXPECT_LE(grace, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(grace + 20));
    EXPECT_EQ(FLOG_PendingGraceMs(), 0);
    EXPECT_TRUE(Texts(log).empty());
    FLOG_Flush();
    EXPECT_EQ(FLOG_PendingGraceMs(), -1);
    EXPECT_EQ(Texts(log), std::vector<std::string>{"waiting"});
    FLOG_SetBuffered(0);
}

// A folder that goes away drops lines silently; once it is back, lines are
// written again. A new configuration lets the old file go.
TEST_F(FileLoggerTest, MissingFolderDropsLinesUntilItReturns) {
    const std::string sub = folder.File("sub");
    const std::string path = sub + "/log.txt";
    std::filesystem::create_directory(sub);
    Configure(path, FLOG_LEVEL_DEBUG);
    Logger logger(L"Folder");
    logger.Info(L"first");
    std::filesystem::remove_all(sub);
    errno = 5;
    logger.Info(L"dropped");
    EXPECT_EQ(errno, 5);
    std::filesystem::create_directory(sub);
    logger.Info(L"back");
    EXPECT_EQ(Texts(path), (std::vector<std::string>{"back"}));
    EXPECT_EQ(DescriptorsOn(path), 1);
    FLOG_SetConfig(log.c_str(), FLOG_LEVEL_DEBUG, "");
    EXPECT_EQ(DescriptorsOn(path), 0);
}

// A forked child writes its own process and thread id, not the ones its
// parent had already written.
TEST_F(FileLoggerTest, ForkedChildWritesItsOwnIds) {
    Logger logger(L"Fork");
    logger.Info(L"parent");
    std::thread([&] { logger.Info(L"parent thread"); }).join();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logger.Info(L"child");
        _exit(0);
    }
    ASSERT_TRUE(orv::platform::WaitChild(child));
    auto lines = orvtest::ReadLines(log);
    ASSERT_EQ(lines.size(), 3u);
    Line parent, thread, forked;
    ASSERT_TRUE(Parse(lines[0], parent) && Parse(lines[1], thread) && Parse(lines[2], forked));
    EXPECT_EQ(parent.pid, static_cast<unsigned long>(getpid()));
    EXPECT_EQ(parent.tid, static_cast<unsigned long>(syscall(SYS_gettid)));
    EXPECT_EQ(thread.pid, parent.pid);
    EXPECT_NE(thread.tid, parent.tid);
    EXPECT_EQ(forked.text, "child");
    EXPECT_EQ(forked.pid, static_cast<unsigned long>(child));
    EXPECT_EQ(forked.tid, static_cast<unsigned long>(child));
}

// Threads of this process and other processes append to one file at once:
// every line must come out whole, and none may be lost.
TEST_F(FileLoggerTest, ConcurrentWritersNeverTearLines) {
    constexpr int kThreads = 8, kLines = 300, kChildren = 3;
    const std::wstring filler(2500, L'\u00e9');  // lines far longer than one small write

    auto writeLines = [&](int writer) {
        Logger logger(L"Writer");
        for (int i = 0; i < kLines; ++i)
            logger.Info((L"w" + std::to_wstring(writer) + L" n" + std::to_wstring(i) + L" " +
                         filler + L" end")
                            .c_str());
    };

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            writeLines(100 + c);
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(writeLines, t);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        const std::optional<int> waited = orv::platform::WaitChild(pid);
        ASSERT_TRUE(waited);
        const int status = *waited;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string fillerUtf8;
    for (size_t i = 0; i < filler.size(); ++i) fillerUtf8 += "\xc3\xa9";
    std::map<int, std::vector<int>> seen;
    auto lines = orvtest::ReadLines(log);
    ASSERT_EQ(lines.size(), static_cast<size_t>((kThreads + kChildren) * kLines));
    for (const std::string& raw : lines) {
        Line line;
        ASSERT_TRUE(Parse(raw, line)) << raw.substr(0, 80);
        int writer = -1, number = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "w%d n%d %n", &writer, &number, &used), 2);
        ASSERT_EQ(line.text.substr(used), fillerUtf8 + " end") << raw.substr(0, 80);
        seen[writer].push_back(number);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads + kChildren));
    for (auto& [writer, numbers] : seen) {
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines)) << writer;
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(numbers[i], i) << writer;  // each writer in order
    }
}

}  // namespace
