// Tamsel in a folder of its own: each manifest case in a table, every
// rewritten manifest read back as JSON.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "tools/manifest/ManifestWriter.h"

namespace orv::tools {
namespace {

namespace fs = std::filesystem;

using orvtest::ReadFile;
using orvtest::WriteFile;

// With rejectDupKeys set, a manifest that holds two members with the same name does not parse. Any
// parse error gives nullopt.
std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return std::nullopt;
    return value;
}

// Not every member of this manifest comes after "path", and its old path holds escaped
// backslashes.
const std::string kGood =
    R"({"name": "orv.orvbrenmar.host", "description": "Host", "path": "C:\\old\\host.exe", "type": "stdio", "allowed_origins": ["chrome-extension://x/"]})";

class ManifestWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = temp_.Path();
        // A folder name that JSON must escape, with a letter beyond ASCII.
        folder_ = root_ + "/Orv \"Brenmar\" č";
        fs::create_directories(folder_);
        // The program's own path; host_ is the path that a rewritten manifest must name, in the
        // same folder.
        self_ = folder_ + "/Tamsel";
        host_ = folder_ + "/ORVBrenmarHost";
        chrome_ = folder_ + "/" + kChromeManifestName;
        firefox_ = folder_ + "/" + kFirefoxManifestName;
    }

    // The output lines of one manifest that was read.
    std::string Opened() const {
        // The host path is JSON-escaped here because the folder name holds a quote, which appears
        // as \".
        return "manifest opened\npath with double slash: " + EscapeJsonString(host_) + "\n";
    }

    // The manifest parses, its "path" is the host, and every other member is
    // what it was.
    void ExpectRewritten(const std::string& path, const std::string& before) {
        // Compares parsed values, so a difference in layout passes here; the exact bytes are
        // checked in another test.
        auto after = ParseJson(ReadFile(path));
        ASSERT_TRUE(after) << ReadFile(path);
        auto old = ParseJson(before);
        ASSERT_TRUE(old);
        EXPECT_EQ((*after)["path"].asString(), host_);
        // removeMember does nothing when the member is absent, so an old manifest without "path"
        // compares the same way.
        old->removeMember("path");
        after->removeMember("path");
        EXPECT_EQ(*after, *old);
    }

    // Rewritten, or as it was, or still missing.
    void ExpectOutcome(const std::string& path, const std::optional<std::string>& before,
                       bool rewritten) {
        // A manifest that was never written must still be missing, so the writer never creates
        // one.
        if (!before) {
            EXPECT_FALSE(fs::exists(path));
        } else if (rewritten) {
            ExpectRewritten(path, *before);
        } else {
            EXPECT_EQ(ReadFile(path), *before);
        }
    }

    // The built program in the test's folder beside two good manifests; the
    // environment to run it with.
    std::map<std::string, std::string> InstallProgram() {
        // copy_file throws when the target already exists, so a test can install the program only
        // once. Mode 0755 lets it run.
        fs::copy_file(TAMSEL_PROGRAM, self_);
        chmod(self_.c_str(), 0755);
        WriteFile(chrome_, kGood);
        WriteFile(firefox_, kGood);
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
        orvtest::AddSanitizerSettings(env);
        return env;
    }

    orvtest::TempFolder temp_{"orv-tamsel"};
    std::string root_, folder_, self_, host_, chrome_, firefox_;
};

TEST_F(ManifestWriter, RewritesThePathMemberOfEachManifestCase) {
    struct Case {
        const char* name;
        std::optional<std::string> chrome, firefox;
        int exitCode;
        std::string output;  // {} stands for one manifest's opened lines
        bool chromeRewritten, firefoxRewritten;
    };
    const std::string open = "{}";
    // Chrome's manifest is handled first. When Chrome's fails, Firefox's is left as it was, and
    // the run ends with 2 when a manifest cannot be opened, or an empty one, and 3 when no path
    // member is found. A null path, an escaped member name or one byte order mark are still
    // rewritten.
    const Case cases[] = {
        {"both good", kGood, kGood, 0, open + open, true, true},
        {"Chrome missing", std::nullopt, kGood, 2,
         "cannot open manifest: orv.orvbrenmar.host.json\n", false, false},
        {"Firefox missing", kGood, std::nullopt, 2,
         open + "cannot open manifest: orv.orvbrenmar.host.firefox.json\n", true, false},
        {"empty", std::string(), kGood, 2, "cannot open manifest: orv.orvbrenmar.host.json\n",
         false, false},
        {"no path", R"({"name": "orv.orvbrenmar.host", "type": "stdio"})", kGood, 3,
         open + "path in manifest not found\n", false, false},
        {"path last", kGood, R"({"name": "n", "type": "stdio", "path": "old"})", 0, open + open,
         true, true},
        {"path in other members",
         R"({"description": "the path to the host", "paths": ["path"], "x": {"path": "keep"}, "path": "old", "type": "stdio"})",
         kGood, 0, open + open, true, true},
        {"path not a string", R"({"path": null})", kGood, 0, open + open, true, true},
        {"escaped member name", R"({"p\u0061th": "old"})", kGood, 0, open + open, true, true},
        {"byte order mark", "\xEF\xBB\xBF" + kGood, kGood, 0, open + open, true, true},
        {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + kGood, kGood, 3,
         open + "path in manifest not found\n", false, false},
        {"not JSON", R"({"path": "old",)", kGood, 3, open + "path in manifest not found\n", false,
         false},
        {"not an object", R"(["path", "old"])", kGood, 3, open + "path in manifest not found\n",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both manifests are removed before each case, so a nullopt case starts with the file
        // absent.
        fs::remove(chrome_);
        fs::remove(firefox_);
        if (c.chrome) WriteFile(chrome_, *c.chrome);
        if (c.firefox) WriteFile(firefox_, *c.firefox);

        std::ostringstream out;
        EXPECT_EQ(RunManifestWriter(self_, out), c.exitCode);
        std::string expected = c.output;
        // Each search starts again from the front, which ends only because Opened() holds no "{}".
        for (size_t at; (at = expected.find(open)) != std::string::npos;)
            expected.replace(at, open.size(), Opened());
        EXPECT_EQ(out.str(), expected);

        ExpectOutcome(chrome_, c.chrome, c.chromeRewritten);
        ExpectOutcome(firefox_, c.firefox, c.firefoxRewritten);
        // Nothing else is left in the folder.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
        EXPECT_EQ(files, size_t(c.chrome.has_value()) + size_t(c.firefox.has_value()));
    }
}

TEST_F(ManifestWriter, KeepsEveryOtherByteTheModeAndLinks) {
    // CRLF line ends and odd spacing around "path" test that only the member from its name to its
    // value is replaced: the expected text has " : " between them, while the space before the
    // comma and every CRLF stay.
    const std::string before =
        "{\r\n  \"name\": \"orv.orvbrenmar.host\",\r\n  \"path\":\"old\" ,\r\n  \"type\": "
        "\"stdio\"\r\n}\r\n";
    WriteFile(chrome_, before);
    chmod(chrome_.c_str(), 0640);
    // The Firefox manifest is a link into another folder; it stays one.
    const std::string elsewhere = root_ + "/firefox.json";
    WriteFile(elsewhere, kGood);
    // The writer rewrites the file that the link points to, and the link stays a link.
    fs::create_symlink(elsewhere, firefox_);

    std::ostringstream out;
    ASSERT_EQ(RunManifestWriter(self_, out), 0) << out.str();
    EXPECT_EQ(ReadFile(chrome_), "{\r\n  \"name\": \"orv.orvbrenmar.host\",\r\n  \"path\" : \"" +
                                     EscapeJsonString(host_) +
                                     "\" ,\r\n  \"type\": \"stdio\"\r\n}\r\n");
    struct stat st {};
    ASSERT_EQ(stat(chrome_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(firefox_));
    ExpectRewritten(elsewhere, kGood);
}

TEST_F(ManifestWriter, AnOwnPathThatCannotBeUsedIsAFailure) {
    WriteFile(chrome_, kGood);
    WriteFile(firefox_, kGood);
    // An empty path, a bare name without a folder, and a path with bytes beyond ASCII in its
    // folder name each end with kNoOwnPath and the same line, and leave the manifests unchanged.
    for (const std::string& self :
         {std::string(), std::string("Tamsel"), folder_ + "/\xff\xfe/Tamsel"}) {
        std::ostringstream out;
        EXPECT_EQ(RunManifestWriter(self, out), kNoOwnPath);
        EXPECT_EQ(out.str(), "unable to get own path\n");
    }
    EXPECT_EQ(ReadFile(chrome_), kGood);
}

TEST_F(ManifestWriter, AManifestThatCannotBeReplacedStaysAsItWas) {
    WriteFile(chrome_, kGood);
    // No temporary file can be made in a folder that is gone.
    EXPECT_FALSE(WriteTextFile(root_ + "/gone/" + kChromeManifestName, kGood));
    // A directory in the manifest's place cannot be read.
    fs::create_directory(firefox_);
    std::ostringstream out;
    EXPECT_EQ(RunManifestWriter(self_, out), kManifestUnreadable);
    EXPECT_TRUE(fs::is_directory(firefox_));
}

TEST(ManifestText, EscapesWhatJsonRequiresAndRejectsInvalidText) {
    // A quote, a backslash, a newline and control byte 0x01 are escaped; a slash and a letter
    // beyond ASCII are kept as they are.
    EXPECT_EQ(EscapeJsonString("a\"b\\c\nd\x01/č"), "a\\\"b\\\\c\\nd\\u0001/č");
    EXPECT_EQ(MakePathMember("/x"), "path\" : \"/x");
    EXPECT_EQ(ConvertAnsiToUtf8("/opt/č"), "/opt/č");
    // A string the converter cannot take gives an empty result.
    EXPECT_EQ(ConvertAnsiToUtf8("/opt/\xe8"), "");
}

TEST_F(ManifestWriter, TheProgramWritesTheHostBesideIt) {
    const std::map<std::string, std::string> env = InstallProgram();
    // The copied program finds its own folder and names the host beside it in both manifests.
    orvtest::ToolResult run = orvtest::RunTool(self_, env);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Opened() + Opened());
    ExpectRewritten(chrome_, kGood);
    ExpectRewritten(firefox_, kGood);
}

// Arguments are not used: a note on stderr, and the run is the run without
// them, exit code included, whatever the outcome.
TEST_F(ManifestWriter, ArgumentsAreNotedAndChangeNothing) {
    const std::map<std::string, std::string> env = InstallProgram();
    const std::string noPath = R"({"name": "orv.orvbrenmar.host"})";
    for (const char* argument : {"--help", "-v", "install"}) {
        for (const bool chromeGood : {true, false}) {
            SCOPED_TRACE(std::string(argument) + (chromeGood ? ", good" : ", no path"));
            WriteFile(chrome_, chromeGood ? kGood : noPath);
            WriteFile(firefox_, kGood);
            // stdout alone, then stderr alone.
            orvtest::ToolResult out = orvtest::RunProgram(
                {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>/dev/null", self_, argument}, env);
            orvtest::ToolResult err = orvtest::RunProgram(
                {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1 >/dev/null", self_, argument}, env);
            // When Chrome's manifest lacks a path, the run ends with kNoPathMember and Firefox's
            // manifest is left as it was.
            EXPECT_EQ(out.exitCode, chromeGood ? 0 : int(kNoPathMember));
            EXPECT_EQ(err.exitCode, out.exitCode);
            EXPECT_EQ(out.output,
                      chromeGood ? Opened() + Opened() : Opened() + "path in manifest not found\n");
            // rfind from position 0 checks that the note starts stderr.
            EXPECT_EQ(err.output.rfind("Tamsel: arguments are not used", 0), 0u) << err.output;
            if (chromeGood) {
                ExpectRewritten(chrome_, kGood);
                ExpectRewritten(firefox_, kGood);
            } else {
                EXPECT_EQ(ReadFile(firefox_), kGood);
            }
        }
    }
    // Without arguments, stderr stays silent.
    WriteFile(chrome_, kGood);
    orvtest::ToolResult err =
        orvtest::RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>&1 >/dev/null", self_}, env);
    EXPECT_EQ(err.exitCode, 0);
    EXPECT_EQ(err.output, "");
}

// A manifest that cannot be saved: the fixed line on stdout, the file and the
// system's reason on stderr.
TEST_F(ManifestWriter, AFailedSaveSaysWhichManifestAndWhyOnStderr) {
    const std::map<std::string, std::string> env = InstallProgram();
    // No file may grow: even root's write fails, with EFBIG.
    const std::string limited = "trap '' XFSZ; ulimit -f 0; exec \"$0\"";
    orvtest::ToolResult out =
        orvtest::RunProgram({"/bin/sh", "-c", limited + " 2>/dev/null", self_}, env);
    orvtest::ToolResult err =
        orvtest::RunProgram({"/bin/sh", "-c", limited + " 2>&1 >/dev/null", self_}, env);
    EXPECT_EQ(out.exitCode, kManifestUnwritable);
    EXPECT_EQ(err.exitCode, kManifestUnwritable);
    EXPECT_EQ(out.output, Opened() + "unable to save manifest\n");
    // stderr names the Chrome manifest's full path and the system's text for EFBIG.
    EXPECT_EQ(err.output, "Tamsel: " + chrome_ + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(ReadFile(chrome_), kGood);
    EXPECT_EQ(ReadFile(firefox_), kGood);
}

}  // namespace
}  // namespace orv::tools
