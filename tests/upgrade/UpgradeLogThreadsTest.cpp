// The upgrade log written from several threads while another reads and
// clears it: no line is lost, torn or counted twice.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "upgrade/UpgradeLog.h"

namespace {

TEST(UpgradeLogThreads, ConcurrentWritersAndAClearingReader) {
    UpgradeLogSetLevel(kUpgradeLogDebug);
    ASSERT_EQ(UpgradeLogInit(nullptr), 0);
    UpgradeLogClear();
    constexpr int kWriters = 4;
    constexpr int kLines = 500;
    std::wstring collected;
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) collected += UpgradeLogText(true);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kLines; ++i)
                UpgradeLog(kUpgradeLogInfo, L"writer %d line %d", w, i);
        });
    }
    for (auto& t : writers) t.join();
    reader.join();
    collected += UpgradeLogText(true);
    UpgradeLogClose();

    std::wistringstream in(collected);
    int count = 0;
    for (std::wstring line; std::getline(in, line); ++count) {
        EXPECT_NE(line.find(L" writer "), std::wstring::npos) << count;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
