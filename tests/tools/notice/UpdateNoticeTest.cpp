// What Pellick shows and how it ends, for each content of runIE.txt, with a
// window that records what it was asked to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/TestFiles.h"
#include "tools/notice/NoticeTexts.h"
#include "tools/notice/UpdateNotice.h"

namespace orv::tools {
namespace {

namespace fs = std::filesystem;

// A NoticeWindow that needs no display: it records each caption and message it is asked to show
// and answers with a fixed choice.
class RecordingWindow : public NoticeWindow {
  public:
    explicit RecordingWindow(bool confirm = true) : confirm_(confirm) {}
    bool Show(const std::string& caption, const std::string& message) override {
        shown.push_back({caption, message});
        // false stands for a window that is not confirmed, which RunUpdateNotice turns into exit
        // code 3.
        return confirm_;
    }
    std::vector<NoticeText> shown;

  private:
    bool confirm_;
};

class UpdateNotice : public ::testing::Test {
  protected:
    void SetUp() override { root_ = temp_.Path(); }

    // Writes in binary so that CR, tab and blanks reach the file as given; the parent folders are
    // created because the hand-off path lies in subfolders of the root.
    void WriteHandOff(const std::string& text) {
        const std::string path = HandOffFilePath(root_);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    orvtest::TempFolder temp_{"orv-pellick"};
    std::string root_;
};

const NoticeText kCzech{"Aktualizace dokončena",
                        "Aktualizace byla úspěšně dokončena, nyní můžete znovu spustit prohlížeč "
                        "Internet Explorer."};
const NoticeText kSlovak{"Aktualizácia dokončená",
                         "Aktualizácia bola úspešne dokončená, teraz môžete znova spustiť "
                         "prehliadač Internet Explorer."};
const NoticeText kEnglish{
    "Update finished",
    "Update successfully finished, now you can start again browser Internet Explorer."};

TEST_F(UpdateNotice, ChoosesTheTextsByTheLanguageAtTheStartOfTheFile) {
    struct Case {
        const char* content;
        int exitCode;
        std::optional<NoticeText> shown;
    };
    // The leading integer decides: 0 Czech, 1 Slovak, any other value English; leading whitespace
    // and a sign are allowed and anything after the number is ignored, so "0x1" reads as 0; empty
    // or blank text, no digits, a sign apart from its digits, or a number too large gives 2 and
    // shows nothing.
    const Case cases[] = {
        {"1", 0, kSlovak},         {"2", 0, kEnglish},       {"7", 0, kEnglish},
        {"-1", 0, kEnglish},       {" 0\n", 0, kCzech},      {"\t\n +1 and the rest", 0, kSlovak},
        {"0x1", 0, kCzech},        {"", 2, std::nullopt},    {"x1", 2, std::nullopt},
        {"  \n", 2, std::nullopt}, {"- 1", 2, std::nullopt}, {"99999999999", 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("runIE.txt: '") + c.content + "'");
        // Each case overwrites the same file, and each gets a new window so that shown holds only
        // this run.
        WriteHandOff(c.content);
        RecordingWindow window;
        EXPECT_EQ(RunUpdateNotice(root_, window), c.exitCode);
        if (c.shown) {
            ASSERT_EQ(window.shown.size(), 1u);
            EXPECT_EQ(window.shown[0].caption, c.shown->caption);
            EXPECT_EQ(window.shown[0].message, c.shown->message);
        } else {
            EXPECT_TRUE(window.shown.empty());
        }
    }
}

TEST_F(UpdateNotice, ShowsNothingWithoutTheFileAndCreatesNothing) {
    RecordingWindow window;
    // With no hand-off file the run ends with 0.
    EXPECT_EQ(RunUpdateNotice(root_, window), 0);
    // A folder in the file's place cannot be read either.
    fs::create_directories(HandOffFilePath(root_));
    EXPECT_EQ(RunUpdateNotice(root_, window), 0);
    EXPECT_TRUE(window.shown.empty());
    // With the whole folder gone, the last run must create nothing: the root stays empty.
    fs::remove_all(root_ + "/Orv BrenmarHost");
    EXPECT_EQ(RunUpdateNotice(root_, window), 0);
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(UpdateNotice, AWindowThatIsNotConfirmedOrNoDataRootEndsWithItsCode) {
    WriteHandOff("0");
    RecordingWindow refusing(false);
    EXPECT_EQ(RunUpdateNotice(root_, refusing), 3);
    EXPECT_EQ(refusing.shown.size(), 1u);
    RecordingWindow window;
    // An empty data root gives 1 before any window is shown.
    EXPECT_EQ(RunUpdateNotice("", window), 1);
    EXPECT_TRUE(window.shown.empty());
}

}  // namespace
}  // namespace orv::tools
