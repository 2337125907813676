/*
 * Exercises LibraryConfig parsing of the library XML. SetData hands over the bytes and ParseConfig
 * returns 0 or an error code. On success the config holds the extension rules, library info,
 * return values, the matching platform's URL and files, and an install folder derived from
 * ORV_PROGRAMDATA. Parts builds a valid document from replaceable pieces, so each failing case
 * edits exactly one piece. The fixture sets ORV_PROGRAMDATA before every test because the install
 * folder depends on it, and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bridge/LibraryConfig.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// Pieces of one valid document, joined by Text in the order root, extensions, info, settings,
// platforms, end; cases replace a member to break or vary just that part.
struct Parts {
    std::string root = "<ORVBrenmarLibraryConfig Version=\"2.1\">";
    std::string extensions =
        "<AllowedExtensions Spec=\"list\"><Extension Id=\"ext-a\" Name=\"A\"/><Extension "
        "Id=\"ext-b\" "
        "Name=\"B\"/></AllowedExtensions>";
    std::string info =
        "<LibraryInfo><LibraryName>DemoPki</LibraryName><LibraryVersion>1.0</LibraryVersion></"
        "LibraryInfo>";
    // MORE_DATA is written in hex to show the parser accepts 0x prefixes; 0x2712 becomes 10002.
    std::string settings =
        "<LibrarySettings><LibraryReturnValues><Error Type=\"APP_OK\" Value=\"0\"/><Error "
        "Type=\"MORE_DATA\" "
        "Value=\"0x2712\"/></LibraryReturnValues></LibrarySettings>";
    // The tests expect the x86_64 Linux entry to be the one chosen, so the Windows entry placed
    // first shows that an earlier non-matching platform is skipped. The main file is marked by
    // IsMainFile, and the second name keeps a backslash subfolder.
    std::string platforms =
        "<Platform Architecture=\"x86\" "
        "OS=\"Windows\"><LibraryURL>win.zip</LibraryURL><LibraryFiles/></Platform>"
        "<Platform Architecture=\"x86_64\" "
        "OS=\"Linux\"><LibraryURL>linux.zip</LibraryURL><LibraryFiles>"
        "<File Hash=\"" +
        std::string(64, 'A') +
        "\" IsMainFile=\"true\">libdemo.so</File>"
        "<File Hash=\"" +
        std::string(64, 'B') +
        "\">sub\\dep.so</File>"
        "</LibraryFiles></Platform>";
    std::string end = "</ORVBrenmarLibraryConfig>";

    std::string Text() const { return root + extensions + info + settings + platforms + end; }
};

// SetData gets a pointer and byte count, so an empty string passes length 0; ParseConfig's code is
// returned unchanged.
int Parse(LibraryConfig& config, const std::string& xml) {
    config.SetData(xml.data(), static_cast<unsigned>(xml.size()));
    return config.ParseConfig();
}

class LibraryConfigTest : public ::testing::Test {
  protected:
    // Overwrite flag 1 replaces any value left in the environment; the expected install folder
    // below depends on this exact path.
    void SetUp() override { setenv("ORV_PROGRAMDATA", "/srv/orv-data", 1); }
    void TearDown() override { unsetenv("ORV_PROGRAMDATA"); }
};

TEST_F(LibraryConfigTest, ReadsAWholeConfiguration) {
    LibraryConfig config;
    ASSERT_EQ(Parse(config, Parts().Text()), 0);
    EXPECT_EQ(config.version, L"2.1");
    EXPECT_FALSE(config.allowAllExtensions);
    ASSERT_EQ(config.allowedExtensions.size(), 2u);
    EXPECT_EQ(config.allowedExtensions[1].id, "ext-b");
    EXPECT_EQ(config.allowedExtensions[1].name, "B");
    EXPECT_EQ(config.libraryName, L"DemoPki");
    EXPECT_EQ(config.libraryVersion, L"1.0");
    EXPECT_EQ(config.libraryURL, L"linux.zip");
    ASSERT_EQ(config.files.size(), 2u);
    EXPECT_EQ(config.files[1].name, L"sub\\dep.so");
    EXPECT_EQ(std::string(config.files[1].hash.begin(), config.files[1].hash.end()),
              std::string(64, 'B'));
    EXPECT_EQ(config.mainFileName, L"libdemo.so");
    ASSERT_EQ(config.returnValues.size(), 2u);
    EXPECT_EQ(config.returnValues[1].type, "MORE_DATA");
    // 0x2712 read as hex gives 10002.
    EXPECT_EQ(config.returnValues[1].value, 10002);
    // Install folder = data root + "/Orv BrenmarHost/lib/" + name + "/" + version + "/", here
    // DemoPki and 1.0 under /srv/orv-data.
    EXPECT_EQ(config.installFolder, L"/srv/orv-data/Orv BrenmarHost/lib/DemoPki/1.0/");
    EXPECT_TRUE(config.IsExtensionAllowed("ext-a"));
    // Ids are compared case-sensitively, and an empty id is refused when a list is in force.
    EXPECT_FALSE(config.IsExtensionAllowed("EXT-A"));
    EXPECT_FALSE(config.IsExtensionAllowed(""));
}

// Expected codes: 10027 when the text is not well-formed XML (empty included), 10029 when no
// Platform matches, and 10028 for each other broken element, attribute or value listed here.
TEST_F(LibraryConfigTest, ResultCodesOfDocuments) {
    auto with = [](auto edit) {
        Parts p;
        edit(p);
        return p.Text();
    };
    // Opening of a matching Platform with its URL but no close; cases append LibraryFiles and the
    // closing tag.
    const std::string linux =
        "<Platform Architecture=\"x86_64\" OS=\"Linux\"><LibraryURL>u</LibraryURL>";
    struct Case {
        const char* what;
        std::string xml;
        int code;
    } cases[] = {
        {"empty", "", 10027},
        {"not XML", "<ORVBrenmarLibraryConfig Version=\"1\">", 10027},
        {"other root", "<Config Version=\"1\"/>", 10028},
        {"no Version", with([](Parts& p) { p.root = "<ORVBrenmarLibraryConfig>"; }), 10028},
        {"no AllowedExtensions", with([](Parts& p) { p.extensions = ""; }), 10028},
        {"no Spec", with([](Parts& p) { p.extensions = "<AllowedExtensions/>"; }), 10028},
        {"Extension without Name", with([](Parts& p) {
             // Extensions are still validated when Spec is all, so a missing Name fails the
             // document.
             p.extensions =
                 "<AllowedExtensions Spec=\"all\"><Extension Id=\"x\"/></AllowedExtensions>";
         }),
         10028},
        {"other element read as an Extension", with([](Parts& p) {
             // A child other than Extension is read like one and, lacking Id and Name, fails the
             // document instead of being skipped.
             p.extensions =
                 "<AllowedExtensions Spec=\"x\"><Extension Id=\"a\" "
                 "Name=\"A\"/><Other/></AllowedExtensions>";
         }),
         10028},
        {"no LibraryVersion",
         with([](Parts& p) { p.info = "<LibraryInfo><LibraryName>N</LibraryName></LibraryInfo>"; }),
         10028},
        {"no Error", with([](Parts& p) {
             // LibraryReturnValues must hold at least one Error element.
             p.settings = "<LibrarySettings><LibraryReturnValues/></LibrarySettings>";
         }),
         10028},
        {"Error without Value", with([](Parts& p) {
             p.settings =
                 "<LibrarySettings><LibraryReturnValues><Error "
                 "Type=\"APP_OK\"/></LibraryReturnValues></LibrarySettings>";
         }),
         10028},
        {"no Platform", with([](Parts& p) { p.platforms = ""; }), 10028},
        {"only another platform", with([](Parts& p) {
             // A well-formed Platform that does not match gives 10029, not 10028.
             p.platforms =
                 "<Platform Architecture=\"x86\" "
                 "OS=\"Windows\"><LibraryURL>u</LibraryURL><LibraryFiles/></Platform>";
         }),
         10029},
        {"OS in lower case", with([](Parts& p) {
             // OS is compared case-sensitively, so "linux" does not match.
             p.platforms =
                 "<Platform Architecture=\"x86_64\" "
                 "OS=\"linux\"><LibraryURL>u</LibraryURL><LibraryFiles/></Platform>";
         }),
         10029},
        {"Platform without OS before the matching one", with([&](Parts& p) {
             // A Platform lacking OS ahead of the matching one fails with 10028 rather than being
             // skipped like a non-matching one.
             p.platforms =
                 "<Platform Architecture=\"x86\"/>" + linux + "<LibraryFiles/></Platform>";
         }),
         10028},
        {"matching Platform without LibraryURL", with([](Parts& p) {
             p.platforms =
                 "<Platform Architecture=\"x86_64\" OS=\"Linux\"><LibraryFiles/></Platform>";
         }),
         10028},
        {"File without Hash", with([&](Parts& p) {
             p.platforms = linux + "<LibraryFiles><File>a.so</File></LibraryFiles></Platform>";
         }),
         10028},
        {"library name with a separator", with([](Parts& p) {
             // The name becomes a folder of the install path, so a separator in it is refused.
             p.info =
                 "<LibraryInfo><LibraryName>a/b</LibraryName><LibraryVersion>1</LibraryVersion></"
                 "LibraryInfo>";
         }),
         10028},
        {"library name ..", with([](Parts& p) {
             p.info =
                 "<LibraryInfo><LibraryName>..</LibraryName><LibraryVersion>1</LibraryVersion></"
                 "LibraryInfo>";
         }),
         10028},
        {"empty version", with([](Parts& p) {
             // An empty LibraryVersion is refused just like a missing one.
             p.info = "<LibraryInfo><LibraryName>N</LibraryName><LibraryVersion/></LibraryInfo>";
         }),
         10028},
        {"library name that is not UTF-8", with([](Parts& p) {
             // A lone \xff byte is not valid UTF-8, so the name is refused.
             p.info =
                 "<LibraryInfo><LibraryName>\xff</LibraryName><LibraryVersion>1</LibraryVersion></"
                 "LibraryInfo>";
         }),
         10028},
        {"version with a backslash escape", with([](Parts& p) {
             // The C++ literal yields the version ..\.., which is refused.
             p.info =
                 "<LibraryInfo><LibraryName>N</LibraryName><LibraryVersion>..\\..</"
                 "LibraryVersion></LibraryInfo>";
         }),
         10028},
    };
    for (const Case& c : cases) {
        LibraryConfig config;
        EXPECT_EQ(Parse(config, c.xml), c.code) << c.what;
    }
    // Each file name here is absolute, has a drive prefix, climbs with .. through backslashes, is
    // empty, or holds a byte that is not valid UTF-8. Any one of these fails the whole document
    // with 10028.
    for (const char* name : {"../evil.so", "/etc/evil.so", "C:\\evil.dll", "a\\..\\..\\evil.so", "",
                             "su\xb7\\dep.so"}) {
        LibraryConfig config;
        std::string xml = with([&](Parts& p) {
            p.platforms = linux + "<LibraryFiles><File Hash=\"A\">" + name +
                          "</File></LibraryFiles></Platform>";
        });
        EXPECT_EQ(Parse(config, xml), 10028) << name;
    }
}

TEST_F(LibraryConfigTest, EdgeCasesOfTheDocument) {
    auto parse = [](auto edit, LibraryConfig& config) {
        Parts p;
        edit(p);
        return Parse(config, p.Text());
    };
    {
        LibraryConfig config;  // "All" is not "all"; no Extension allows nobody
        ASSERT_EQ(
            parse([](Parts& p) { p.extensions = "<AllowedExtensions Spec=\"All\"/>"; }, config), 0);
        EXPECT_FALSE(config.allowAllExtensions);
        EXPECT_TRUE(config.allowedExtensions.empty());
        EXPECT_FALSE(config.IsExtensionAllowed(""));
    }
    {
        LibraryConfig config;
        ASSERT_EQ(
            parse([](Parts& p) { p.extensions = "<AllowedExtensions Spec=\"all\"/>"; }, config), 0);
        // Spec "all" admits any id, the empty one included.
        EXPECT_TRUE(config.IsExtensionAllowed("anything"));
        EXPECT_TRUE(config.IsExtensionAllowed(""));
    }
    {
        LibraryConfig config;  // comments are skipped; an empty Id allows an empty id
        ASSERT_EQ(parse(
                      [](Parts& p) {
                          p.extensions =
                              "<AllowedExtensions Spec=\"x\"><Extension Id=\"a\" Name=\"A\"/><!-- "
                              "c --><Extension Id=\"\" "
                              "Name=\"none\"/></AllowedExtensions>";
                      },
                      config),
                  0);
        // The comment node is not counted, so exactly the two Extension elements are kept.
        EXPECT_EQ(config.allowedExtensions.size(), 2u);
        EXPECT_TRUE(config.IsExtensionAllowed(""));
    }
    {
        LibraryConfig config;  // return values: both APP_OK kept, numbers in every form
        ASSERT_EQ(parse(
                      [](Parts& p) {
                          p.settings =
                              "<LibrarySettings><LibraryReturnValues><Error Type=\"APP_OK\" "
                              "Value=\"1\"/><Error "
                              "Type=\"APP_OK\" Value=\" -1\"/><Error Type=\"OTHER\" "
                              "Value=\"abc\"/><Error Type=\"MORE_DATA\" "
                              "Value=\"-0x10\"/></LibraryReturnValues></LibrarySettings>";
                      },
                      config),
                  0);
        ASSERT_EQ(config.returnValues.size(), 4u);
        EXPECT_EQ(config.returnValues[0].value, 1);
        // The leading space in " -1" is tolerated.
        EXPECT_EQ(config.returnValues[1].value, -1);
        // "abc" parses to 0 without failing the document.
        EXPECT_EQ(config.returnValues[2].value, 0);
        // A sign before the hex prefix is honoured: -0x10 gives -16.
        EXPECT_EQ(config.returnValues[3].value, -16);
    }
    {
        LibraryConfig config;  // the first matching platform counts; IsMainFile of any value, the
                               // last one wins
        ASSERT_EQ(parse(
                      [](Parts& p) {
                          p.platforms =
                              "<Platform Architecture=\"aarch64\" "
                              "OS=\"Linux\"><LibraryURL>arm.zip</LibraryURL></Platform>"
                              "<Platform Architecture=\"x86_64\" "
                              "OS=\"Linux\"><LibraryURL>https://h/x.zip</LibraryURL>"
                              "<LibraryFiles><File Hash=\"H1\" "
                              "IsMainFile=\"false\">a.so</File><File Hash=\"H2\" "
                              "IsMainFile=\"\">b.so</File></LibraryFiles></Platform>"
                              "<Platform Architecture=\"x86_64\" "
                              "OS=\"Linux\"><LibraryURL>second.zip</LibraryURL></Platform>";
                      },
                      config),
                  0);
        // The aarch64 entry is skipped and the third entry is never used, so URL and files come
        // from the first x86_64 Linux match; short Hash values such as H1 are accepted.
        EXPECT_EQ(config.libraryURL, L"https://h/x.zip");
        // IsMainFile="false" and IsMainFile="" both mark a main file, so the later b.so wins.
        EXPECT_EQ(config.mainFileName, L"b.so");
        EXPECT_EQ(config.files.size(), 2u);
    }
    {
        LibraryConfig config;  // an empty file list is accepted
        ASSERT_EQ(parse(
                      [](Parts& p) {
                          p.platforms =
                              "<Platform Architecture=\"x86_64\" "
                              "OS=\"Linux\"><LibraryURL>u</LibraryURL><LibraryFiles/></Platform>";
                      },
                      config),
                  0);
        EXPECT_TRUE(config.files.empty());
        // With no File element nothing is marked main, and that is no error.
        EXPECT_TRUE(config.mainFileName.empty());
    }
}

// Overrides SetUp's value; TearDown still unsets it.
TEST_F(LibraryConfigTest, DataFolderTooLongGives10036) {
    setenv("ORV_PROGRAMDATA", ("/" + std::string(5000, 'd')).c_str(), 1);
    LibraryConfig config;
    // A data root of 5001 characters makes the install path too long, so an otherwise valid
    // document gives 10036.
    EXPECT_EQ(Parse(config, Parts().Text()), 10036);
}

}  // namespace
