// What a page can make the real host hold, wait for or write, with the
// limits set small through the machine settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/HostProgramFixture.h"

namespace {

using namespace orvtest;

class HostBounds : public HostProgramFixture {
  protected:
    // Machine settings of the product key, as "Name"=dword:... lines.
    void Settings(const std::string& values) {
        sandbox_.AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost]\n" + values);
    }

    void Close(HostConnection& host) {
        ASSERT_TRUE(host.Send(CloseDirective()));
        EXPECT_EQ(host.Wait(), 0);
    }
};

long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST_F(HostBounds, TheLogStaysUnderItsCapDuringARun) {
    constexpr unsigned long kCap = 300 << 10;
    Settings(Dword("MaxLogSize", kCap));
    auto host = Start();
    std::size_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(host->Send(CallMessage(std::to_string(i), HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host->ReadResponse().has_value()) << i;
        struct stat info {};
        if (stat(sandbox_.LogPath().c_str(), &info) == 0)
            largest = std::max(largest, static_cast<std::size_t>(info.st_size));
    }
    Close(*host);
    EXPECT_LE(largest, kCap);
    const std::string log = sandbox_.ReadLog();
    EXPECT_LE(log.size(), kCap);
    // Trimmed during the run: the banner is gone, the last calls' lines are whole.
    EXPECT_EQ(log.find("logging initialized"), std::string::npos);
    EXPECT_NE(log.find("for message: 399"), std::string::npos);
    EXPECT_NE(log.find("closing formula detected. Breaking the loop.\n"), std::string::npos);
}

TEST_F(HostBounds, UnreadCallsStopTheReadingAndAreAllAnsweredLater) {
    constexpr int kQueued = 4, kCalls = 30;
    Settings(Dword("MaxQueuedCalls", kQueued));
    auto host = Start();
    // The first chunks of two responses are more than the pipe holds, though
    // the host enlarges it to a chunk: while nobody reads them, the worker
    // cannot finish the second call and the queue fills.
    ASSERT_TRUE(host->Send(CallMessage("-1", LargeResponseCall())));
    ASSERT_TRUE(host->Send(CallMessage("0", LargeResponseCall())));
    const std::string content = Base64(JsonText(HostFunctionCall("InitHost")));
    std::atomic<int> sent{1};
    std::thread writer([&] {
        for (int i = 1; i < kCalls; ++i) {
            const std::string call = "{\"id\":" + std::to_string(i) + ",\"pad\":\"" +
                                     std::string(300000, 'p') + "\",\"content\":\"" + content +
                                     "\"}";
            if (!host->Send(call)) return;
            sent = i + 1;
        }
    });
    // Wait until the writer makes no progress for a while.
    int last = -1;
    for (int rounds = 0; rounds < 100 && sent != last; ++rounds) {
        last = sent;
        std::this_thread::sleep_for(300ms);
    }
    // The worker's call, the queue, the call waiting for room and what the
    // pipe holds: far from all of them.
    EXPECT_LE(sent.load(), kQueued + 3);
    EXPECT_LT(sent.load(), kCalls);

    // Reading the host's answers lets the worker go on, and the host reads
    // again. Confirmations go only once the writer is done, so that frames
    // never interleave on the pipe.
    std::atomic<bool> written{false};
    std::thread joiner([&] {
        writer.join();
        written = true;
    });
    std::set<std::string> answered;
    std::deque<Json::Value> toConfirm;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered.size() < static_cast<std::size_t>(kCalls + 1) &&
           std::chrono::steady_clock::now() < deadline) {
        for (; written && !toConfirm.empty(); toConfirm.pop_front())
            ASSERT_TRUE(host->Send(ConfirmMessage(JsonText(toConfirm.front()["id"]),
                                                  toConfirm.front()["number"].asInt(),
                                                  toConfirm.front()["length"].asInt())));
        std::optional<Json::Value> message = host->ReadJson(200ms);
        if (!message || (*message)["type"] != "response") continue;
        if ((*message)["number"] == (*message)["length"])
            answered.insert(JsonText((*message)["id"]));
        else
            toConfirm.push_back(*message);
    }
    joiner.join();
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls + 1));
    Close(*host);
}

TEST_F(HostBounds, ResponsesNeverConfirmedEndTheHost) {
    Settings(Dword("MaxUnconfirmedSize", 2000000));
    auto host = Start();
    // Confirmed responses do not count.
    ASSERT_TRUE(host->Send(CallMessage("1", LargeResponseCall())));
    ASSERT_TRUE(host->ReadResponse().has_value());
    ASSERT_TRUE(host->Send(CallMessage("2", LargeResponseCall())));
    std::optional<Json::Value> first = host->ReadJson();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["type"], "response");
    // Chunks 2 and 3 of call 2 are never confirmed.
    ASSERT_TRUE(host->Send(CallMessage("3", HostFunctionCall("InitHost"))));
    ExpectError(*host, 10001);
}

TEST_F(HostBounds, AFrameOverTheMaximumIsRefusedBeforeItsText) {
    Settings(Dword("MaxMessageSize", 1 << 20));
    auto host = Start();
    // The count alone: the host answers before any text of the frame is sent.
    const uint32_t size = (1 << 20) + 1;
    ASSERT_TRUE(
        host->SendRaw(std::string{static_cast<char>(size), static_cast<char>(size >> 8),
                                  static_cast<char>(size >> 16), static_cast<char>(size >> 24)}));
    ExpectError(*host, 10004);
    EXPECT_NE(sandbox_.ReadLog().find("above the maximum of 1048576 bytes"), std::string::npos);
}

TEST_F(HostBounds, AnAcceptedFramePeaksWithinThreeTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory, so the peak says nothing here";
#endif
    auto host = Start();
    ASSERT_TRUE(host->Send(CallMessage("1", HostFunctionCall("InitHost"))));
    ASSERT_TRUE(host->ReadResponse().has_value());
    const long before = StatusKb(host->Pid(), "VmHWM");
    // A call that carries 16 MiB the host does not use: a 21 MiB frame.
    const std::string description =
        R"({"library":"ORVBrenmarHost","pad":")" + std::string(16 << 20, 'q') +
        R"(","function":{"name":"GetUsbSupport","return":"int","inParams":["int*"],)"
        R"("inParamsVal":[0],"outParams":["p1 int* int"]}})";
    const std::string frame = R"({"id":2,"type":"call","content":")" + Base64(description) + "\"}";
    ASSERT_TRUE(host->Send(frame));
    ASSERT_TRUE(host->ReadResponse().has_value()) << JsonText(host->LastMessage());
    const long after = StatusKb(host->Pid(), "VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_LE((after - before) * 1024, 3 * static_cast<long>(frame.size()))
        << "peak grew by " << (after - before) / 1024 << " MiB for a " << frame.size() / (1 << 20)
        << " MiB frame";
    Close(*host);
}

TEST_F(HostBounds, PageTextCannotForgeALogLineNorGrowAFrame) {
    auto host = Start();
    const std::string forged = "2026-01-01 00:00:00,000 [1-1] ERROR ORVBrenmarHost - forged";
    Json::Value message;
    message["type"] = "x\n" + forged + "\r\n" + std::string(2 << 20, 'y');
    ASSERT_TRUE(host->Send(JsonText(message)));
    std::optional<std::string> error = host->Read();
    ASSERT_TRUE(error.has_value());
    EXPECT_LT(error->size() + 4, 1u << 20);
    Json::Value value = ParseJsonText(*error);
    EXPECT_EQ(value["number"].asInt(), 10005);
    const std::string text = FromBase64(value["content"].asString());
    EXPECT_NE(text.find("...(cut, "), std::string::npos) << text.substr(0, 400);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_EQ(host->Wait(), 1);

    std::istringstream log(sandbox_.ReadLog());
    bool seen = false;
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.rfind(forged, 0), 0u) << "a page forged a log line";
        EXPECT_LT(line.size(), 2000u);
        if (line.find("detected message type: x\\n2026") != std::string::npos) seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(HostBounds, AFifoOrALinkAtTheLogPathIsNotUsed) {
    const std::string folder = sandbox_.DataRoot() + "/Orv BrenmarHost";
    std::filesystem::create_directories(folder);
    const std::string target = sandbox_.Root() + "/target.txt";
    const std::string kept(60000, 't');
    std::ofstream(target) << kept;
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        std::filesystem::remove(sandbox_.LogPath());
        if (fifo)
            ASSERT_EQ(mkfifo(sandbox_.LogPath().c_str(), 0644), 0);
        else
            std::filesystem::create_symlink(target, sandbox_.LogPath());
        auto host = Start();
        ASSERT_TRUE(host->Send(CallMessage("1", HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host->ReadResponse().has_value());
        Close(*host);
        EXPECT_EQ(ReadFile(target), kept);
    }
}

TEST_F(HostBounds, AnIdWithALoneSurrogateComesBackAsItsEscape) {
    auto host = Start();
    const std::string id = "\"a\\udc00b\"";
    const std::string content = Base64(JsonText(HostFunctionCall("InitHost")));
    ASSERT_TRUE(host->Send("{\"id\":" + id + ",\"content\":\"" + content + "\"}"));
    std::optional<std::string> text;
    for (;;) {
        text = host->Read();
        ASSERT_TRUE(text.has_value());
        if (text->find("extensionID") == std::string::npos) break;
        ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
    }
    EXPECT_EQ(text->rfind("{\"id\":" + id + ",\"type\":\"response\"", 0), 0u) << *text;
    ASSERT_TRUE(host->Send(ConfirmMessage(id, 1, 1)));
    Close(*host);
    // Ids no chunk can carry as a browser reads it are refused: too long, or
    // bytes that are not UTF-8 (a raw high surrogate among them).
    for (const std::string& refused : {"\"" + std::string(5000, 'i') + "\"",
                                       std::string("\"1\xB7\""), std::string("\"\xED\xA0\x80\"")}) {
        auto again = Start();
        ASSERT_TRUE(again->Send(CallMessage(refused, HostFunctionCall("InitHost"))));
        ExpectError(*again, 10004);
    }
}

}  // namespace
