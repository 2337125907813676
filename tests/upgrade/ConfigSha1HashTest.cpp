/*
 * Checks Config's setters, its loaded state and copying, and Sha1Hash's digests of files and of
 * hex text. Each SetterCase runs on a fresh Config: one setter call, the return it must give, and
 * a reader for the value stored afterwards. Sha1HashTest calls the class-wide Sha1Hash::init
 * before each test and Sha1Hash::close after it, because calcFromFile needs that state. Failures
 * come back as codes from UpgradeCodes.h and also write Czech log lines, which LogCapture checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "UpgradeTestSupport.h"
#include "upgrade/Config.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"

namespace {

using orvtest::TempFolder;
using orvtest::Wide;
using orvtest::WriteFile;

struct SetterCase {
    const char* name;
    std::function<int(Config&)> set;
    // The setter's return value: 1 when the value is accepted, 0 when it is refused.
    int accepted;
    std::function<std::wstring(Config&)> stored;
    std::wstring expected;
};

// Widens byte by byte, which suits the ASCII values compared here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(Config, SettersAcceptRefuseAndStore) {
    const std::string n32(32, 'n');
    // Client app and distro accept up to 32 bytes and refuse 33 or empty; empty or null values are
    // refused; paths gain a trailing separator unless they already have one; a language outside 0
    // to 2 is refused and 0 stays stored.
    const std::vector<SetterCase> cases = {
        {"client app 32 bytes", [&](Config& c) { return c.setClientApp(n32); }, 1,
         [](Config& c) { return W(c.getClientApp()); }, W(n32)},
        {"client app 33 bytes", [&](Config& c) { return c.setClientApp(n32 + "x"); }, 0,
         [](Config& c) { return W(c.getClientApp()); }, L""},
        {"client app empty", [](Config& c) { return c.setClientApp(""); }, 0,
         [](Config& c) { return W(c.getClientApp()); }, L""},
        {"distro 32 bytes", [&](Config& c) { return c.setDistroID(n32); }, 1,
         [](Config& c) { return W(c.getDistroID()); }, W(n32)},
        {"distro 33 bytes", [&](Config& c) { return c.setDistroID(n32 + "x"); }, 0,
         [](Config& c) { return W(c.getDistroID()); }, L""},
        {"address empty", [](Config& c) { return c.setAddress(""); }, 0,
         [](Config& c) { return W(c.getAddress()); }, L""},
        {"agent NULL",
         [](Config& c) { return c.setAgentName(static_cast<const wchar_t*>(nullptr)); }, 0,
         [](Config& c) { return c.getAgentName(); }, L""},
        {"program path gets a separator", [](Config& c) { return c.setProgramPath(L"/opt/orv"); },
         1, [](Config& c) { return c.getProgramPath(); }, L"/opt/orv/"},
        {"program path keeps its separator",
         [](Config& c) { return c.setProgramPath(L"/opt/orv/"); }, 1,
         [](Config& c) { return std::wstring(c.getProgramPathP()); }, L"/opt/orv/"},
        {"download path NULL",
         [](Config& c) { return c.setDownloadPath(static_cast<const wchar_t*>(nullptr)); }, 0,
         [](Config& c) { return c.getDownloadPath(); }, L""},
        {"dll path", [](Config& c) { return c.setDllPath(L"lib"); }, 1,
         [](Config& c) { return c.getDllPath(); }, L"lib/"},
        {"schema folder on narrow text", [](Config& c) { return c.setRelaxNGPath("/r"); }, 1,
         [](Config& c) { return W(c.getRelaxNGPath()); }, L"/r/"},
        {"version empty", [](Config& c) { return c.setVersion({}); }, 0,
         [](Config& c) { return std::to_wstring(c.getVersion()->size()); }, L"0"},
        {"language -1", [](Config& c) { return c.setLang(static_cast<Jazyk>(-1)); }, 0,
         [](Config& c) { return std::to_wstring(c.getLang()); }, L"0"},
        {"language 3", [](Config& c) { return c.setLang(static_cast<Jazyk>(3)); }, 0,
         [](Config& c) { return std::to_wstring(c.getLang()); }, L"0"},
        {"language Slovak", [](Config& c) { return c.setLang(Slovenstina); }, 1,
         [](Config& c) { return std::to_wstring(c.getLang()); }, L"1"},
        {"log file name empty", [](Config& c) { return c.setLogFilename(L""); }, 0,
         [](Config& c) { return c.getLogFilename(); }, L""},
        {"program to run", [](Config& c) { return c.setExecuteFilename(L"x"); }, 1,
         [](Config& c) { return std::wstring(c.getExecuteFilenameP()); }, L"x"},
    };
    for (const auto& test : cases) {
        Config c;
        EXPECT_EQ(test.set(c), test.accepted) << test.name;
        EXPECT_EQ(test.stored(c), test.expected) << test.name;
        // A single setter never makes a Config count as loaded.
        EXPECT_EQ(c.isLoaded(), 0) << test.name;
    }
}

TEST(Config, LoadedOnceAllTenBitsAreSetAndRefusalsKeepValues) {
    Config c = orvtest::MakeConfig(L"/p", L"/d");
    // MakeConfig fills in the fields that are required, and the log and program names are not
    // among them.
    EXPECT_EQ(c.isLoaded(), 1);  // log and program names are not needed
    EXPECT_EQ(c.getRunAsAdmin(), 0);

    // A refused value leaves the one set before, and the Config stays loaded.
    EXPECT_EQ(c.setClientApp(""), 0);
    EXPECT_EQ(c.getClientApp(), "Orv BrenmarHost");
    EXPECT_EQ(c.setLang(static_cast<Jazyk>(7)), 0);
    EXPECT_EQ(c.getLang(), Jiny);
    EXPECT_EQ(c.isLoaded(), 1);

    // getVersion gives access to the stored vector itself, so push_back changes the Config; the
    // copy carries the five numbers and the loaded state.
    c.getVersion()->push_back(9);
    EXPECT_EQ(*c.getVersion(), (std::vector<unsigned int>{3, 1, 1, 1, 9}));
    Config copy = c;
    EXPECT_EQ(copy.isLoaded(), 1);
    EXPECT_EQ(copy.getVersion()->size(), 5u);

    Config noLanguage;
    noLanguage.setClientApp("a");
    noLanguage.setDistroID("b");
    noLanguage.setAddress("c");
    noLanguage.setAgentName(L"d");
    noLanguage.setProgramPath(L"e");
    noLanguage.setVersion({1});
    noLanguage.setDownloadPath(L"f");
    noLanguage.setDllPath(L"g");
    noLanguage.setRelaxNGPath("h");
    // Nine of the ten required setters leave the Config not loaded; the language is the tenth.
    EXPECT_EQ(noLanguage.isLoaded(), 0);
    noLanguage.setLang(Cestina);
    EXPECT_EQ(noLanguage.isLoaded(), 1);
}

class Sha1HashTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Sha1Hash::init(), 0); }
    void TearDown() override { Sha1Hash::close(); }
    TempFolder tree;
};

TEST_F(Sha1HashTest, KnownDigestsOfFiles) {
    // The known SHA-1 digests of empty input, "abc" and a million 'a' bytes, printed in upper-case
    // hex.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto& [content, digest] : vectors) {
        std::string file = tree.File("f");
        WriteFile(file, content);
        Sha1Hash hash;
        ASSERT_EQ(hash.calcFromFile(std::wstring(file.begin(), file.end())), 0);
        EXPECT_EQ(hash.print(), digest) << content.size();
    }
}

TEST_F(Sha1HashTest, FileFailuresKeepTheValue) {
    orvtest::LogCapture log;
    Sha1Hash hash;
    // A value is loaded first so that the failures below can be shown to leave it as it is.
    ASSERT_EQ(hash.loadFromString("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"), 0);
    EXPECT_EQ(hash.calcFromFile(Wide(tree.File("missing"))), kUpgrHashOpen);
    EXPECT_TRUE(log.Contains(L"Nepodaøilo se otevøít soubor"));
    EXPECT_EQ(hash.calcFromFile(static_cast<const wchar_t*>(nullptr)), kUpgrNullArgument);

    // A FIFO where a file is expected fails at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo(tree.File("fifo").c_str(), 0600), 0);
    // A FIFO fails with kUpgrHashOpen at once instead of blocking, and so does a folder.
    EXPECT_EQ(hash.calcFromFile(Wide(tree.File("fifo"))), kUpgrHashOpen);
    EXPECT_EQ(hash.calcFromFile(Wide(tree.Path())), kUpgrHashOpen);  // a folder

    WriteFile(tree.File("f"), "abc");
    Sha1Hash::close();
    // After Sha1Hash::close, calcFromFile fails with kUpgrHashObject instead.
    EXPECT_EQ(hash.calcFromFile(Wide(tree.File("f"))), kUpgrHashObject);
    EXPECT_EQ(Sha1Hash::close(), 0);  // twice in a row
    // Still the digest loaded before the failures.
    EXPECT_EQ(hash.print(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

    // A file another process holds open for writing is still read.
    Sha1Hash::init();
    // The file is held open for appending while it is hashed, and the hash still succeeds.
    int writer = open(tree.File("f").c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(hash.calcFromFile(Wide(tree.File("f"))), 0);
    close(writer);
}

TEST(Sha1Hash, LoadingText) {
    orvtest::LogCapture log;
    Sha1Hash hash;
    // Lower-case hex is accepted, and print gives upper case.
    EXPECT_EQ(hash.loadFromString("a9993e364706816aba3e25717850c26c9cd0d89d"), 0);
    EXPECT_EQ(hash.print(), "A9993E364706816ABA3E25717850C26C9CD0D89D");

    // A length other than 40 is refused, and the previous value is kept.
    EXPECT_EQ(hash.loadFromString(std::string(39, 'A')), kUpgrDigestLength);
    EXPECT_EQ(hash.print(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_TRUE(log.Contains(L"Neplatná délka SHA-1 hashe. (39 znakù, správnì 40)."));

    // A bad character, unlike a bad length, leaves the hash empty, so print gives an empty string.
    EXPECT_EQ(hash.loadFromString(std::string(39, 'A') + "G"), kUpgrDigestCharacter);
    EXPECT_EQ(hash.print(), "");
    EXPECT_TRUE(log.Contains(L"Neplatný znak v naèítaném SHA-1 hashi. (\"G\")"));

    // A non-ASCII wide character is refused, while 40 'f' characters are accepted.
    EXPECT_EQ(hash.loadFromWString(std::wstring(39, L'f') + L"ž"), kUpgrDigestCharacter);
    EXPECT_EQ(hash.loadFromWString(std::wstring(40, L'f')), 0);
    EXPECT_EQ(hash.print(), std::string(40, 'F'));

    Sha1Hash a;
    Sha1Hash b;
    EXPECT_TRUE(a == b);
    // The assignment returns b, so c is copied from b after it has taken hash's value.
    Sha1Hash c = (b = hash);
    EXPECT_TRUE(c == hash);
    EXPECT_TRUE(a != hash);
}

}  // namespace
