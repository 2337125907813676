/*
 * Tests the registry hives kept as .reg text files: parsing and its limits, serializing and
 * reading back, keeping comments, editing keys and values, text edits that touch one value's
 * lines, and the files each hive lives in. File tests run in a temporary folder that
 * ScopedRegistryDir names through ORV_REGISTRY_DIR. The ownership tests need root because they
 * chown files. Several tests fork, so that concurrent writers or a blocking open stay in a child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "platform/Spawn.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace {

using orv::platform::Hive;
using orv::platform::HiveState;
using orv::platform::RegistryError;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;
namespace fs = std::filesystem;

// The key most tests use; one lookup spells it in other cases to show that keys match regardless
// of case.
const std::string kKey = "SOFTWARE\\ORV\\Orv BrenmarHost";

TEST(RegistryHive, ParsesEveryValueForm) {
    // Holds a BOM, CRLF ends, a comment, every value form, a hex line continued with a backslash,
    // and an indented section with trailing blanks.
    RegistryHive hive = RegistryHive::Parse(
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; installer settings\r\n"
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\r\n"
        "@=\"default text\"\r\n"
        "\"Distrib\"=\"say \\\"hi\\\" C:\\\\dir\"\r\n"
        "\"UpdateEnabled\"=dword:0000002a\r\n"
        "\"Short\"=dword:5\r\n"
        "\"Blob\"=hex:41,00,ff\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Expand\"=hex(2):25,41,25,00\r\n"
        "\"Long\"=hex(b):01,02,03,04,\\\r\n"
        "  05,06,07,08\r\n"
        "  [SOFTWARE\\Other]  \r\n");
    // dword digits are hex, need not be eight, and are stored as four little-endian bytes:
    // 0000002a gives 2a 00 00 00 and 5 gives 05 00 00 00.
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<unsigned char> data;
    } cases[] = {
        {"",
         orv::platform::kRegString,
         {'d', 'e', 'f', 'a', 'u', 'l', 't', ' ', 't', 'e', 'x', 't', 0}},
        {"UPDATEENABLED", orv::platform::kRegDword, {0x2a, 0, 0, 0}},
        {"short", orv::platform::kRegDword, {5, 0, 0, 0}},
        {"Blob", orv::platform::kRegBinary, {0x41, 0, 0xff}},
        {"Empty", orv::platform::kRegBinary, {}},
        {"Expand", orv::platform::kRegExpandString, {'%', 'A', '%', 0}},
        {"Long", orv::platform::kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    // Key and value names are looked up in other cases than they were written in.
    for (const Case& c : cases) {
        const RegistryValue* value = hive.FindValue("software\\orv\\ORV BRENMARHOST", c.name);
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_EQ(value->type, c.type) << c.name;
        EXPECT_EQ(value->data, c.data) << c.name;
    }
    // Text undoes the two escapes, for a quote and for a backslash.
    EXPECT_EQ(hive.FindValue(kKey, "Distrib")->Text(), "say \"hi\" C:\\dir");
    EXPECT_EQ(hive.FindValue(kKey, "UpdateEnabled")->Dword(), 42u);
    // Dword is empty for a value of three bytes, and Text stops at the first NUL, so 41 00 ff
    // reads as A.
    EXPECT_EQ(hive.FindValue(kKey, "Blob")->Dword(), std::nullopt);
    EXPECT_EQ(hive.FindValue(kKey, "Blob")->Text(), "A");
    EXPECT_EQ(hive.FindValue(kKey, "Missing"), nullptr);
    // Parents of a section exist; a section without values exists too.
    EXPECT_TRUE(hive.KeyExists("SOFTWARE"));
    EXPECT_TRUE(hive.KeyExists("software\\other"));
    EXPECT_TRUE(hive.Values("SOFTWARE\\Other").empty());
    EXPECT_FALSE(hive.KeyExists("SOFTWARE\\Missing"));
    // Subkeys keep the spelling they were written with.
    EXPECT_EQ(hive.SubKeys("SOFTWARE"), (std::vector<std::string>{"ORV", "Other"}));
}

TEST(RegistryHive, RejectsMalformedText) {
    const char* cases[] = {
        "[SOFTWARE\\X\n",                   // no closing bracket
        "[]\n",                             // empty path
        "[SOFTWARE\\\\X]\n",                // empty component
        "[\\SOFTWARE]\n",                   // leading separator
        "\"A\"=\"x\"\n",                    // value before any section
        "[K]\n\"A\"=\"unterminated\n",      // open text
        "[K]\n\"A\"=\"x\"junk\n",           // text after the value
        "[K]\n\"A\"=\"bad \\n escape\"\n",  // only \\ and \" are escapes
        "[K]\n\"A\"=dword:123456789\n",     // nine digits
        "[K]\n\"A\"=dword:\n",              // no digits
        "[K]\n\"A\"=dword:12g4\n",          // not hex
        "[K]\n\"A\"=hex:4\n",               // half a byte
        "[K]\n\"A\"=hex:41,,42\n",          // empty byte
        "[K]\n\"A\"=hex:41,\n",             // trailing comma
        "[K]\n\"A\"=hex(zz):41\n",          // bad type
        "[K]\n\"A\"=hex():41\n",            // no type
        "[K]\n\"A\"=-\n",                   // deletion is no stored form
        "[K]\n\"A\"=qword:1\n",             // unknown form
        "[K]\nA=\"x\"\n",                   // unquoted name
        "[K]\n\"A\"\n",                     // no '='
        "[K]\n\"\xff\"=\"x\"\n",            // not UTF-8
        "[K]\n\"A\"=hex:41,\\\n",           // continuation at the end
        "Windows Registry Editor Version 5.00\nWindows Registry Editor Version 5.00\n",
    };
    // Each line of the table must end in RegistryError, not in a partial hive.
    for (const char* text : cases) EXPECT_THROW(RegistryHive::Parse(text), RegistryError) << text;
    try {
        RegistryHive::Parse("[K]\n\n\"A\"=dword:zz\n");
        FAIL();
    } catch (const RegistryError& e) {
        EXPECT_STREQ(e.what(), "line 3: invalid dword");
    }
    // Empty text is a valid, empty hive.
    EXPECT_TRUE(RegistryHive::Parse("").SubKeys("").empty());
}

// Hostile files end in an error or a result, never in a crash or a hang.
TEST(RegistryHive, HugeOrHostileText) {
    auto repeat = [](const std::string& part, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += part;
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
    } errors[] = {
        {"a key deeper than 512 levels", "[" + repeat("a\\", 100000) + "a]\n"},
        {"a key name over 255 characters", "[K\\" + std::string(256, 'n') + "]\n"},
        {"sections whose parents square the file's size",
         [&] {
             // 2000 sections of 501 levels each, every one within the depth limit on its own, but
             // each naming 500 parents of its own.
             std::string text;
             for (int line = 0; line < 2000; ++line)
                 text += "[k" + std::to_string(line) + repeat("\\a", 500) + "]\n";
             return text;
         }()},
    };
    for (const Case& c : errors) EXPECT_THROW(RegistryHive::Parse(c.text), RegistryError) << c.what;
    // The limits are inclusive: 511 separators make 512 levels and parse, and a 255-character name
    // is accepted, where 100000 levels and 256 characters were refused above.
    EXPECT_TRUE(
        RegistryHive::Parse("[" + repeat("a\\", 511) + "a]\n").KeyExists(repeat("A\\", 511) + "A"));
    EXPECT_TRUE(RegistryHive::Parse("[K\\" + std::string(255, 'n') + "]\n").KeyExists("K"));

    // Many values in one key.
    std::string text = "[" + repeat("K\\", 200) + "K]\n";
    constexpr int kValues = 100000;
    for (int i = 0; i < kValues; ++i)
        text += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    text += "\"V7\"=\"last\"\n";
    RegistryHive hive = RegistryHive::Parse(text);
    std::string key = repeat("k\\", 200) + "k";
    // V7 replaced v7 instead of adding a value, so the count stays 100000.
    EXPECT_EQ(hive.Values(key).size(), static_cast<size_t>(kValues));
    // v99999 was written as 99999 % 10, which is 9.
    EXPECT_EQ(hive.FindValue(key, "v99999")->Dword(), 9u);
    EXPECT_EQ(hive.FindValue(key, "v7")->Text(), "last");
}

TEST(RegistryHive, SerializeReadsBackTheSameValues) {
    RegistryHive hive;
    hive.SetValue(kKey, RegistryValue::String("", "root"));
    hive.SetValue(kKey, RegistryValue::String("Quote", "a \"b\" \\c\\ d\xc3\xa9"));
    hive.SetValue(kKey, RegistryValue::String("Line", "one\ntwo"));  // not printable: hex(1)
    hive.SetValue(kKey, RegistryValue::Dword("Number", 0xdeadbeef));
    hive.SetValue(kKey, RegistryValue::Binary("Bytes", {0, 1, 0xfe}));
    // A type 0x20 that has no form of its own and a dword of only two bytes: both must come back
    // byte for byte.
    hive.SetValue(kKey, RegistryValue{"Odd", 0x20, {9}});
    hive.SetValue(kKey, RegistryValue{"ShortDword", orv::platform::kRegDword, {1, 2}});
    hive.CreateKey("CLSID\\{0000}\\InprocServer32");
    std::string text = hive.Serialize();
    // The header opens the serialized text.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("\"Number\"=dword:deadbeef\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quote\"=\"a \\\"b\\\" \\\\c\\\\ d\xc3\xa9\"\n"), std::string::npos);
    // The string's bytes plus a closing NUL, written as hex(1) because a line feed cannot stand
    // inside quotes.
    EXPECT_NE(text.find("\"Line\"=hex(1):6f,6e,65,0a,74,77,6f,00\n"), std::string::npos);

    RegistryHive back = RegistryHive::Parse(text);
    // Serializing the parsed text gives the same text again, so a second round changes nothing.
    EXPECT_EQ(back.Serialize(), text);
    std::vector<RegistryValue> a = hive.Values(kKey), b = back.Values(kKey);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].type, b[i].type) << a[i].name;
        EXPECT_EQ(a[i].data, b[i].data) << a[i].name;
    }
    EXPECT_TRUE(back.KeyExists("CLSID\\{0000}"));
}

// An administrator's comments outlive a rewrite, beside what they describe.
TEST(RegistryHive, CommentsStayWithWhatFollowsThem) {
    const std::string text =
        "; machine settings, kept by hand\n"
        "Windows Registry Editor Version 5.00\n\n"
        "; the host\n"
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
        "; off until the update server is back\n"
        "\"UpdateEnabled\"=dword:00000000\n"
        "\"Other\"=dword:00000001\n"
        "; end\n";
    RegistryHive hive = RegistryHive::Parse(text);
    // A new key and a changed value; the comments around the old ones must stay where they were.
    hive.SetValue("SOFTWARE\\Google\\Chrome", RegistryValue::String("", "x"));
    hive.SetValue(kKey, RegistryValue::Dword("UpdateEnabled", 1));
    std::string out = hive.Serialize();
    // The comment written above the header is expected right before the host's comment and
    // section.
    for (const char* kept :
         {"; machine settings, kept by hand\n; the host\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n",
          "; off until the update server is back\n\"UpdateEnabled\"=dword:00000001\n",
          "\"Other\"=dword:00000001\n; end\n"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept << "\nin:\n" << out;
    // Reading back gives the same text; a value's comment goes with it.
    EXPECT_EQ(RegistryHive::Parse(out).Serialize(), out);
    // Deleting a value drops the comment above it, and deleting the key drops the section's
    // comment.
    hive.DeleteValue(kKey, "UpdateEnabled");
    EXPECT_EQ(hive.Serialize().find("until the update"), std::string::npos);
    hive.DeleteKey(kKey);
    EXPECT_EQ(hive.Serialize().find("the host"), std::string::npos);
}

TEST(RegistryHive, EditsKeysAndValues) {
    RegistryHive hive;
    // CreateKey reports whether it made a key; a\b exists already in another spelling.
    EXPECT_TRUE(hive.CreateKey("A\\B\\C"));
    EXPECT_FALSE(hive.CreateKey("a\\b"));
    hive.SetValue("A\\B", RegistryValue::Dword("X", 1));
    hive.SetValue("a\\b", RegistryValue::Dword("x", 2));  // same value, other case
    ASSERT_EQ(hive.Values("A\\B").size(), 1u);
    EXPECT_EQ(hive.FindValue("A\\B", "X")->Dword(), 2u);
    EXPECT_TRUE(hive.DeleteValue("A\\B", "X"));
    EXPECT_FALSE(hive.DeleteValue("A\\B", "X"));
    EXPECT_TRUE(hive.KeyExists("A\\B"));  // a key outlives its last value
    hive.CreateKey("A\\BB");
    // Deletes B and its subkey C, but not BB, whose name only starts the same way.
    EXPECT_TRUE(hive.DeleteKey("A\\b"));
    EXPECT_FALSE(hive.KeyExists("A\\B\\C"));
    EXPECT_TRUE(hive.KeyExists("A\\BB"));
    // Already gone, so false.
    EXPECT_FALSE(hive.DeleteKey("A\\B"));
    EXPECT_EQ(hive.SubKeys("A"), std::vector<std::string>{"BB"});
    // An empty component or an empty path is refused on a write.
    EXPECT_THROW(hive.SetValue("A\\\\C", RegistryValue::Dword("X", 1)), RegistryError);
    EXPECT_THROW(hive.SetValue("", RegistryValue::Dword("X", 1)), RegistryError);
    // A trailing separator names no key.
    EXPECT_FALSE(hive.KeyExists("A\\"));
}

// Makes a 0755 temporary folder and points ORV_REGISTRY_DIR at it for its lifetime; 0755 is a
// folder mode the machine hive tests below treat as trusted.
class ScopedRegistryDir {
  public:
    ScopedRegistryDir() { chmod(path_.c_str(), 0755); }
    std::string File(const char* name) const { return path_ + "/" + name; }
    void Write(const char* name, const std::string& text) const {
        std::ofstream(File(name)) << text;
    }
    const std::string& path() const { return path_; }

  private:
    // Built in this order, the folder, its path, then the variable naming it, and torn down in
    // reverse, so the variable is restored before the folder is removed.
    orvtest::TempFolder folder_{"orv-registry"};
    std::string path_ = folder_.Path();
    orvtest::ScopedEnv registry_{"ORV_REGISTRY_DIR", path_};
};

// The text edits change the line a read takes the value from and keep
// every other byte: a BOM, CRLF, comments, the sections around it.
TEST(HiveText, EditsTheValueAReadFindsAndNothingElse) {
    namespace text = orv::platform::hive_text;
    // A file opening with a BOM and CRLF ends, to show that the edits keep both.
    const std::string bom = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n";
    // A later [k] section is where a read finds K's value, so only it changes; a value named "" is
    // rewritten as @; a new value goes right after the section header with the file's CRLF;
    // removing a section's only value removes the section and the blank line before it, unless a
    // comment keeps it.
    struct Case {
        const char* name;
        std::string before;
        bool remove;  // else set @="new"
        std::string after;
    } cases[] = {
        {"a later section wins", "[K]\n@=\"a\"\n\n[k]\n@=\"b\"\n", false,
         "[K]\n@=\"a\"\n\n[k]\n@=\"new\"\n"},
        {"\"\" is the default", "[K]\n\"\"=\"a\"\n\"X\"=\"x\"\n", false,
         "[K]\n@=\"new\"\n\"X\"=\"x\"\n"},
        {"BOM and CRLF", bom + "; c\r\n[K]\r\n\"X\"=\"x\"\r\n", false,
         bom + "; c\r\n[K]\r\n@=\"new\"\r\n\"X\"=\"x\"\r\n"},
        {"an emptied section before another", "[A]\n\n[K]\n@=\"a\"\n[L]\n\"Y\"=\"y\"\n", true,
         "[A]\n[L]\n\"Y\"=\"y\"\n"},
        {"a section with a comment stays", "[K]\n; mine\n@=\"a\"\n", true, "[K]\n; mine\n"},
        {"the last line without its end", "[A]\n\n[K]\n@=\"a\"", true, "[A]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string edited = c.before;
        if (c.remove)
            text::RemoveValue(edited, "K", "", true);
        else
            text::SetValue(edited, "K", "", text::ValueLine(RegistryValue::String("", "new")));
        EXPECT_EQ(edited, c.after);
    }
    // ValueLines gives every line of a continued value, up to but not including its last line end.
    EXPECT_EQ(text::ValueLines("[K]\r\n@=hex(1):61,\\\r\n  00\r\n", "k", ""),
              "@=hex(1):61,\\\r\n  00");
    // A file of only the BOM, header and blank lines counts as empty; a comment does not.
    EXPECT_TRUE(text::Empty(bom + "\r\n"));
    EXPECT_FALSE(text::Empty("; a comment\n"));
    std::string malformed = "[K]\nnot a value\n";
    // A line that is neither a section, a value nor a comment makes an edit throw.
    EXPECT_THROW(text::SetValue(malformed, "K", "", "@=\"x\""), RegistryError);
}

TEST(RegistryFiles, HivesLiveWhereTheEnvironmentSays) {
    {
        // In a block, so the variable is restored before the usual paths are checked.
        ScopedRegistryDir dir;
        EXPECT_EQ(orv::platform::HiveFilePath(Hive::LocalMachine), dir.File("HKLM.reg"));
        EXPECT_EQ(orv::platform::HiveFilePath(Hive::CurrentUser), dir.File("HKCU.reg"));
        EXPECT_EQ(orv::platform::HiveFilePath(Hive::ClassesRoot), dir.File("HKCR.reg"));
    }
    // Without ORV_REGISTRY_DIR the machine hive is under /etc/orv, and the user's and classes
    // hives under XDG_CONFIG_HOME/orv.
    orvtest::ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(orv::platform::HiveFilePath(Hive::LocalMachine), "/etc/orv/HKLM.reg");
    EXPECT_EQ(orv::platform::HiveFilePath(Hive::CurrentUser), "/srv/conf/orv/HKCU.reg");
    EXPECT_EQ(orv::platform::HiveFilePath(Hive::ClassesRoot), "/srv/conf/orv/HKCR.reg");
}

TEST(RegistryFiles, MachineHiveCountsOnlyUnderRootsControl) {
    ASSERT_EQ(geteuid(), 0u) << "the ownership cases need root";
    ScopedRegistryDir dir;
    // Starts at Loaded, so a Missing can only have come from LoadHive.
    HiveState state = HiveState::Loaded;
    // With no HKLM.reg yet, LoadHive gives an empty hive and Missing.
    EXPECT_FALSE(orv::platform::LoadHive(Hive::LocalMachine, &state).KeyExists("K"));
    EXPECT_EQ(state, HiveState::Missing);

    dir.Write("HKLM.reg", "[K]\n\"V\"=dword:1\n");
    chmod(dir.File("HKLM.reg").c_str(), 0644);
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t fileMode;
        uid_t fileOwner;
        HiveState expected;
    } cases[] = {
        {"root's", 0755, 0644, 0, HiveState::Loaded},
        {"sticky folder", 01777, 0644, 0, HiveState::Loaded},
        {"folder writable by others", 0777, 0644, 0, HiveState::Untrusted},
        {"folder writable by the group", 0775, 0644, 0, HiveState::Untrusted},
        {"file writable by others", 0755, 0666, 0, HiveState::Untrusted},
        {"file of another user", 0755, 0644, 65534, HiveState::Untrusted},
    };
    // Each case resets the folder mode, the owner and the file mode, so none depends on the one
    // before.
    for (const Case& c : cases) {
        chmod(dir.path().c_str(), c.folderMode);
        ASSERT_EQ(chown(dir.File("HKLM.reg").c_str(), c.fileOwner, 0), 0);
        chmod(dir.File("HKLM.reg").c_str(), c.fileMode);
        RegistryHive hive = orv::platform::LoadHive(Hive::LocalMachine, &state);
        EXPECT_EQ(state, c.expected) << c.what;
        // A refused file gives an empty hive, so K exists only when the state is Loaded.
        EXPECT_EQ(hive.KeyExists("K"), c.expected == HiveState::Loaded) << c.what;
    }
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(chown(dir.File("HKLM.reg").c_str(), 0, 0), 0);
    chmod(dir.File("HKLM.reg").c_str(), 0644);

    // A link from elsewhere counts only as far as its target does.
    orvtest::TempFolder other("orv-registry-link");
    const std::string& otherDir = other.Path();
    // The link sits in a trusted folder but its target in one open to all, and it is the target
    // that decides.
    chmod(otherDir.c_str(), 0777);
    std::ofstream(otherDir + "/planted.reg") << "[K]\n";
    fs::remove(dir.File("HKLM.reg"));
    fs::create_symlink(otherDir + "/planted.reg", dir.File("HKLM.reg"));
    orv::platform::LoadHive(Hive::LocalMachine, &state);
    EXPECT_EQ(state, HiveState::Untrusted);

    // The user's hives carry no such rule.
    chmod(dir.path().c_str(), 0777);
    // The folder is 0777 here, which refused the machine hive, yet the user's hive still loads.
    dir.Write("HKCU.reg", "[K]\n");
    EXPECT_TRUE(orv::platform::LoadHive(Hive::CurrentUser, &state).KeyExists("K"));
    EXPECT_EQ(state, HiveState::Loaded);
}

// A hive that has not changed for a while is kept between reads; nothing that
// changes it, or the folder above it, may go unseen.
TEST(RegistryFiles, AKeptHiveStillShowsEveryChange) {
    ASSERT_EQ(geteuid(), 0u) << "the ownership cases need root";
    ScopedRegistryDir dir;
    dir.Write("HKLM.reg", "[K]\n\"V\"=dword:00000001\n");
    dir.Write("HKCU.reg", "[K]\n\"V\"=dword:00000001\n");
    chmod(dir.File("HKLM.reg").c_str(), 0644);
    // Waiting over a second ages both files before their first reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // -1 when the hive did not load, 0 when V is absent, else V's value.
    auto value = [](Hive hive) {
        HiveState state = HiveState::Missing;
        RegistryHive loaded = orv::platform::LoadHive(hive, &state);
        const orv::platform::RegistryValue* v = loaded.FindValue("K", "V");
        return state != HiveState::Loaded ? -1 : v ? static_cast<int>(v->Dword().value_or(0)) : 0;
    };
    // Two rounds, so the second can be answered from a kept copy.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(value(Hive::LocalMachine), 1);
        EXPECT_EQ(value(Hive::CurrentUser), 1);
    }

    dir.Write("HKCU.reg", "[K]\n\"V\"=dword:00000002\n");  // same size, same inode
    // Same size and inode, so a kept copy checked only by those would still show 1.
    EXPECT_EQ(value(Hive::CurrentUser), 2);
    // Opening the folder to all must turn the kept machine hive Untrusted, and closing it again
    // must bring it back.
    chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(value(Hive::LocalMachine), -1);
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(value(Hive::LocalMachine), 1);
    // Changes to the file's own mode, and its removal, must show as well.
    chmod(dir.File("HKLM.reg").c_str(), 0666);
    EXPECT_EQ(value(Hive::LocalMachine), -1);
    chmod(dir.File("HKLM.reg").c_str(), 0644);
    fs::remove(dir.File("HKLM.reg"));
    EXPECT_EQ(value(Hive::LocalMachine), -1);
}

// A read scope holds one stretch of reads to what its first read found, on
// its own thread only; an edit inside one still works on the file.
TEST(RegistryFiles, AReadScopeKeepsItsFirstReadOnItsThread) {
    ScopedRegistryDir dir;
    dir.Write("HKCU.reg", "[K]\n\"V\"=dword:00000001\n");
    auto value = [] {
        const RegistryHive loaded = orv::platform::LoadHive(Hive::CurrentUser);
        const orv::platform::RegistryValue* v = loaded.FindValue("K", "V");
        return v ? static_cast<int>(v->Dword().value_or(0)) : 0;
    };
    {
        // Within the scope, reads on this thread keep what the first read found, even after the
        // file changes and inside a nested scope.
        orv::platform::HiveReadScope scope;
        EXPECT_EQ(value(), 1);
        dir.Write("HKCU.reg", "[K]\n\"V\"=dword:00000002\n");
        {
            orv::platform::HiveReadScope inner;
            EXPECT_EQ(value(), 1);
        }
        EXPECT_EQ(value(), 1);
        int elsewhere = 0;
        // Another thread is outside the scope and reads the file as it now is.
        std::thread([&] { elsewhere = value(); }).join();
        EXPECT_EQ(elsewhere, 2);
        // ModifyHive reads the file itself, not the scope's copy.
        orv::platform::ModifyHive(Hive::CurrentUser, [](RegistryHive& hive) {
            EXPECT_EQ(hive.FindValue("K", "V")->Dword().value_or(0), 2u);
        });
    }
    // After the scope ends, reads see the file again.
    EXPECT_EQ(value(), 2);

    // A read that failed is tried again.
    dir.Write("HKCU.reg", "garbage\n");
    orv::platform::HiveReadScope scope;
    // The failed read is not kept by the scope, so the next read in the same scope sees the
    // repaired file.
    EXPECT_THROW(orv::platform::LoadHive(Hive::CurrentUser), RegistryError);
    dir.Write("HKCU.reg", "[K]\n\"V\"=dword:00000003\n");
    EXPECT_EQ(value(), 3);
}

TEST(RegistryFiles, MalformedOrUnreadableFileIsAnError) {
    ScopedRegistryDir dir;
    dir.Write("HKCU.reg", "[K]\n\"V\"=dword:xyz\n");
    try {
        orv::platform::LoadHive(Hive::CurrentUser);
        FAIL();
    } catch (const RegistryError& e) {
        // The message names the file and the line, 2 here.
        EXPECT_EQ(std::string(e.what()), dir.File("HKCU.reg") + " line 2: invalid dword");
    }
    fs::remove(dir.File("HKCU.reg"));
    // A folder in the hive's place is an error, and so is a malformed machine hive that passes the
    // ownership checks.
    fs::create_directory(dir.File("HKCU.reg"));
    EXPECT_THROW(orv::platform::LoadHive(Hive::CurrentUser), RegistryError);
    dir.Write("HKLM.reg", "garbage\n");
    chmod(dir.File("HKLM.reg").c_str(), 0644);
    EXPECT_THROW(orv::platform::LoadHive(Hive::LocalMachine), RegistryError);
}

TEST(RegistryFiles, FifoInPlaceOfTheHiveIsAnError) {
    ScopedRegistryDir dir;
    ASSERT_EQ(mkfifo(dir.File("HKCU.reg").c_str(), 0644), 0);
    // In a child, so that a blocking open shows as a timeout, not a stuck suite.
    pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM's default action ends the child after 20 seconds, so an open that hangs shows as
        // a signal status, not exit 0.
        alarm(20);
        try {
            orv::platform::LoadHive(Hive::CurrentUser);
        } catch (const RegistryError&) {
            _exit(0);
        }
        // Exit 1 means LoadHive returned without an error.
        _exit(1);
    }
    const std::optional<int> waited = orv::platform::WaitChild(pid);
    ASSERT_TRUE(waited);
    const int status = *waited;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(RegistryFiles, ModifyReplacesTheFileAndLosesNoConcurrentEdit) {
    ScopedRegistryDir dir;
    std::string nested = dir.path() + "/not/yet";
    // Two folder levels that do not exist yet; ModifyHive is expected to create them.
    setenv("ORV_REGISTRY_DIR", nested.c_str(), 1);
    orv::platform::ModifyHive(Hive::ClassesRoot, [](RegistryHive& hive) {
        hive.SetValue("CLSID\\{1}", RegistryValue::String("", "Control"));
    });
    struct stat st {};
    ASSERT_EQ(stat((nested + "/HKCR.reg").c_str(), &st), 0);
    // The new hive file comes out 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Writers in separate processes, each adding its own value.
    constexpr int kWriters = 6, kRounds = 5;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int r = 0; r < kRounds; ++r) {
                // Each round is its own ModifyHive call; the final count shows whether any
                // writer's edit was overwritten by another's.
                orv::platform::ModifyHive(Hive::ClassesRoot, [&](RegistryHive& hive) {
                    hive.SetValue(
                        "Counts",
                        RegistryValue::Dword("w" + std::to_string(w) + "r" + std::to_string(r), 1));
                });
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        // A failed wait gives -1, for which WIFEXITED is false, so the check fails.
        const int status = orv::platform::WaitChild(pid).value_or(-1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryHive hive = orv::platform::LoadHive(Hive::ClassesRoot);
    EXPECT_EQ(hive.Values("Counts").size(), static_cast<size_t>(kWriters * kRounds));
    EXPECT_EQ(hive.FindValue("clsid\\{1}", "")->Text(), "Control");
    // Only the hive and its lock remain: no temporary file is left behind.
    size_t files = 0;
    // Counts regular files only, so the expected 2 are the hive and its lock.
    for (const auto& entry : fs::directory_iterator(nested)) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);

    // A failing edit leaves the file as it was.
    std::ifstream before(nested + "/HKCR.reg");
    std::stringstream old;
    old << before.rdbuf();
    // The edit's exception comes out of ModifyHive.
    EXPECT_THROW(orv::platform::ModifyHive(Hive::ClassesRoot,
                                           [](RegistryHive&) { throw RegistryError("stop"); }),
                 RegistryError);
    std::ifstream after(nested + "/HKCR.reg");
    std::stringstream now;
    now << after.rdbuf();
    EXPECT_EQ(now.str(), old.str());
}

// An edit that changes nothing leaves the file as it is, byte for byte and
// time for time; one that changes something keeps the comments.
TEST(RegistryFiles, ModifyWritesOnlyWhatChanged) {
    ScopedRegistryDir dir;
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n; by hand\r\n[K]\r\n"
        "\"Kept\"=dword:00000001\r\n";
    dir.Write("HKCU.reg", text);
    struct stat before {};
    ASSERT_EQ(stat(dir.File("HKCU.reg").c_str(), &before), 0);
    // Sets Kept to the value it already has.
    orv::platform::ModifyHive(Hive::CurrentUser, [](RegistryHive& hive) {
        hive.SetValue("K", RegistryValue::Dword("Kept", 1));
    });
    struct stat after {};
    ASSERT_EQ(stat(dir.File("HKCU.reg").c_str(), &after), 0);
    // Same inode and same bytes: the file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(orvtest::ReadFile(dir.File("HKCU.reg")), text);
    // Nothing to write makes no file either; the lock it takes is readable by
    // all whatever the umask, as a hive file is.
    const mode_t mask = umask(077);
    orv::platform::ModifyHive(Hive::LocalMachine, [](RegistryHive&) {});
    umask(mask);
    EXPECT_FALSE(fs::exists(dir.File("HKLM.reg")));
    struct stat lock {};
    ASSERT_EQ(stat(dir.File("HKLM.reg.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0644u);

    orv::platform::ModifyHive(Hive::CurrentUser, [](RegistryHive& hive) {
        hive.SetValue("K", RegistryValue::Dword("Kept", 2));
    });
    // The text searched for uses LF, so after a real change the file is expected with LF ends and
    // the comment kept, though it was written with CRLF.
    EXPECT_NE(orvtest::ReadFile(dir.File("HKCU.reg")).find("; by hand\n[K]\n"), std::string::npos);
}

// A text edit writes exactly the edited text, makes no file for an empty
// one, and refuses a text that would not read back, leaving the file alone.
TEST(RegistryFiles, TextEditKeepsEveryOtherByte) {
    ScopedRegistryDir dir;
    // With no file the edit sees empty text, and leaving it empty creates no file.
    orv::platform::ModifyHiveText(Hive::CurrentUser,
                                  [](std::string& text) { EXPECT_EQ(text, ""); });
    EXPECT_FALSE(fs::exists(dir.File("HKCU.reg")));
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n; by hand\r\n\r\n[B]\r\n[A]\r\n";
    dir.Write("HKCU.reg", text);
    // The edit sees the file's exact text, CRLF ends and comment included, and its result is
    // written back as it stands.
    orv::platform::ModifyHiveText(Hive::CurrentUser, [&](std::string& now) {
        EXPECT_EQ(now, text);
        now += "\n[A\\Sub]\n@=\"x\"\n";
    });
    EXPECT_EQ(orvtest::ReadFile(dir.File("HKCU.reg")), text + "\n[A\\Sub]\n@=\"x\"\n");
    const std::string written = orvtest::ReadFile(dir.File("HKCU.reg"));
    // Text that does not parse is refused, and the file keeps the bytes written above.
    EXPECT_THROW(orv::platform::ModifyHiveText(Hive::CurrentUser,
                                               [](std::string& now) { now += "[broken\n"; }),
                 RegistryError);
    EXPECT_EQ(orvtest::ReadFile(dir.File("HKCU.reg")), written);
}

// An edit the file could not hold fails and leaves the hive readable.
TEST(RegistryFiles, ModifyRefusesWhatWouldNotReadBack) {
    ScopedRegistryDir dir;
    // A hive holding one value, to check against after each refused edit.
    orv::platform::ModifyHive(Hive::CurrentUser, [](RegistryHive& hive) {
        hive.SetValue("K", RegistryValue::Dword("Kept", 1));
    });
    struct Case {
        const char* what;
        std::function<void(RegistryHive&)> edit;
    } cases[] = {
        {"a value too large for a hive file",
         [](RegistryHive& hive) {
             // 6 MiB of zeros in one binary value.
             hive.SetValue("K", RegistryValue::Binary("Big", std::vector<unsigned char>(6u << 20)));
         }},
        {"a value name with a line feed",
         [](RegistryHive& hive) { hive.SetValue("K", RegistryValue::Dword("a\n[Other]", 1)); }},
        {"a key path that is not UTF-8", [](RegistryHive& hive) { hive.CreateKey("K\\\xff"); }},
    };
    // After each refused edit the file still reads back with only Kept, still 1.
    for (const Case& c : cases) {
        EXPECT_THROW(orv::platform::ModifyHive(Hive::CurrentUser, c.edit), RegistryError) << c.what;
        RegistryHive hive = orv::platform::LoadHive(Hive::CurrentUser);
        EXPECT_EQ(hive.FindValue("K", "Kept")->Dword(), 1u) << c.what;
        EXPECT_EQ(hive.Values("K").size(), 1u) << c.what;
    }
}

}  // namespace
