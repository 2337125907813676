// The three requests against the test update server over https: the bytes
// they send, how each answer is read, and every way an answer is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "UpgradeTestSupport.h"
#include "support/TestPki.h"
#include "support/UpdateTestServer.h"
#include "upgrade/UpdateServerClient.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeLog.h"

namespace {

using orvtest::TempFolder;
using orvtest::TestPki;
using orvtest::Wide;
using orvtest::WriteFile;

// A 40-digit upper-case hex digest used as every listed file's hash, unless a case cuts or changes
// it to reach the digest checks.
const std::string kHash = "A9993E364706816ABA3E25717850C26C9CD0D89D";

// A schema folder whose two schemas accept any document, so that the
// reader's own checks are reached with answers the real schemas refuse.
void WriteLaxSchemas(const std::string& folder) {
    // Any element with any attributes, text and child elements, recursively, so every well-formed
    // document passes.
    const std::string any =
        "<grammar xmlns=\"http://relaxng.org/ns/structure/1.0\"><start><ref name=\"any\"/></start>"
        "<define name=\"any\"><element><anyName/><zeroOrMore><choice><attribute><anyName/>"
        "</attribute><text/><ref name=\"any\"/></choice></zeroOrMore></element></define>"
        "</grammar>";
    // Both schema names the client loads get the same grammar.
    WriteFile(folder + "/orvupgr_getfilelist_A_v1.rng", any);
    WriteFile(folder + "/orvupgr_getfile_A_v1.rng", any);
}

// Wraps a Response body in the ORV root, after an XML declaration.
std::string Answer(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<ORV><Response>" + body + "</Response></ORV>\n";
}
// A Body with status ok around an OK element; okAttributes goes inside the OK start tag, so it
// must begin with a space.
std::string Ok(const std::string& inner, const std::string& okAttributes = "") {
    return Answer("<Body status=\"ok\"><OK" + okAttributes + ">" + inner + "</OK></Body>");
}
// Extra children go before Path, and the hash and size default to kHash and 10, so each case
// changes only what it tests.
std::string File(const std::string& path, const std::string& extra = "",
                 const std::string& hash = kHash, const std::string& size = "10") {
    return "<File>" + extra + "<Path>" + path + "</Path><Hash>" + hash + "</Hash><FileSize>" +
           size + "</FileSize></File>";
}
// A version string of count parts: 3 gives 1.1.1.
std::string ManyParts(int count) {
    std::string text = "1";
    for (int i = 1; i < count; ++i) text += ".1";
    return text;
}
// A complete ok answer with Version before FileList; the version defaults to 3.1.1.2.
std::string List(const std::string& files, const std::string& version = "3.1.1.2") {
    return Ok("<Version>" + version + "</Version><FileList>" + files + "</FileList>");
}

class UpdateServerClientTest : public ::testing::Test {
  protected:
    // The CA file and speed limits are static RequestPoster settings. The server runs over the
    // scenario folder, which the helpers below write to steer it.
    void SetUp() override {
        const TestPki& pki = TestPki::Get();
        RequestPoster::setCaFile(pki.caCert);
        RequestPoster::Limits limits;
        limits.lowSpeedSeconds = 1;
        limits.lowSpeedBytes = 1;
        RequestPoster::setLimits(limits);
        // Options by position: TLS on, certificate, key, scenario folder.
        server = std::make_unique<orvtest::UpdateTestServer>(orvtest::UpdateTestServer::Options{
            true, pki.serverCert, pki.serverKey, scenario.Path()});
        WriteLaxSchemas(lax.Path());
        config =
            orvtest::MakeConfig(Wide(program.Path()), Wide(download.Path()), server->Address());
        // The last server error is shared state, so it is reset before each test.
        SetLastServerErrorText(L"");
    }
    // Puts the static poster settings back for other tests.
    void TearDown() override {
        RequestPoster::setCaFile("");
        RequestPoster::setLimits(RequestPoster::Limits{});
    }

    // Files under release/<location>/ are what the test server lists and serves.
    void Release(const std::string& location, const std::string& path, const std::string& bytes) {
        WriteFile(scenario.File("release/" + location + "/" + path), bytes);
    }
    // scenario.txt holds directives, one per line, that the test server reads.
    void Settings(const std::string& text) { WriteFile(scenario.File("scenario.txt"), text); }
    // A file named answer-<request>.xml makes the server send its text as the answer to that
    // request.
    void Verbatim(const std::string& request, const std::string& answer) {
        WriteFile(scenario.File("answer-" + request + ".xml"), answer);
    }
    int FileList(UpdateFileList& list, std::vector<unsigned int>& version) {
        return UpdateServerClient(&config, nullptr).GetFileList(&list, &version);
    }
    // Points the config at the lax schemas for the rest of the test, so later requests in the same
    // test are validated against them too.
    int FileListLax(const std::string& answer, UpdateFileList& list,
                    std::vector<unsigned int>& version) {
        Verbatim("getfilelist", answer);
        config.setRelaxNGPath(lax.Path());
        return FileList(list, version);
    }
    // A download entry; GetZipFile fills its data and length.
    static DownloadItem Item(int32_t location, const std::wstring& path, uint32_t size) {
        DownloadItem item;
        item.location = location;
        item.path = path;
        item.size = size;
        return item;
    }

    TempFolder scenario, program, download, lax;
    std::unique_ptr<orvtest::UpdateTestServer> server;
    Config config;
    orvtest::LogCapture log;
};

TEST_F(UpdateServerClientTest, RequestsAreSentByteForByte) {
    Settings("error 1 -\n");  // the answers do not matter here
    UpdateServerClient client(&config, nullptr);
    UpdateFileList list;
    std::vector<unsigned int> version;
    // Results are ignored: the calls only produce four requests, in order, for the server to
    // record.
    client.GetFileList(&list, &version);
    FileItem single;
    single.location = kLocationSystemFolder;
    single.path = L"plugins\\x.dll";
    unsigned char* data = nullptr;
    uint32_t size = 0;
    client.GetFile(&single, &data, &size);
    std::vector<DownloadItem> two{Item(kLocationProgramFolder, L"a & b.dll", 1),
                                  Item(kLocationSystemFolderCom, L"com\\c.dll", 1)};
    client.GetZipFile(&two);
    std::vector<DownloadItem> none;
    // An empty request list is still sent.
    client.GetZipFile(&none);

    // The expected bodies are assembled from the same pieces; whitespace, attribute order and line
    // breaks must all match exactly.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ORV>\n"
        "  <Request product_version=\"1.0\" product_name=\"ORV Upgrade\">\n"
        "    <Header>\n"
        "      <Type version=\"1\">orv_upgrade</Type>\n";
    const std::string client_ =
        "      <ClientApp>Orv BrenmarHost</ClientApp>\n"
        "      <DistroID>default</DistroID>\n"
        "    </Header>\n";
    const std::string tail = "  </Request>\n</ORV>\n";
    // A getfile request around the DownloadRequest's content.
    auto getFile = [&](const char* zip, const std::string& content) {
        return head + "      <SubType>getfile</SubType>\n" + client_ +
               "    <Body>\n      <DownloadRequest zip=\"" + zip + "\">\n" + content +
               "      </DownloadRequest>\n    </Body>\n" + tail;
    };
    // In the requests, backslashes become forward slashes, & is escaped and locations go by name.
    // A single file is asked for with zip="no", and a list, empty or not, with zip="yes".
    std::vector<std::string> expected{
        head + "      <SubType>getfilelist</SubType>\n" + client_ + "    <Body/>\n" + tail,
        getFile("no",
                "        <File>\n"
                "          <Location>system_folder</Location>\n"
                "          <Path>plugins/x.dll</Path>\n"
                "        </File>\n"),
        getFile("yes",
                "        <FileList>\n"
                "          <File>\n"
                "            <Location>program_folder</Location>\n"
                "            <Path>a &amp; b.dll</Path>\n"
                "          </File>\n"
                "          <File>\n"
                "            <Location>system_folder_com</Location>\n"
                "            <Path>com/c.dll</Path>\n"
                "          </File>\n"
                "        </FileList>\n"),
        getFile("yes", "        <FileList/>\n"),
    };
    std::vector<orvtest::RecordedRequest> seen = server->Requests();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, expected[i]) << i;
}

TEST_F(UpdateServerClientTest, AReleaseIsListedWithItsVersionFoldersAndFiles) {
    Release("program_folder", "a.dll", "abc");
    Release("program_folder", "plugins/sub/p.dll", "p");
    Release("system_folder", "s.dll", "s");
    Settings("version 3.1.2\ndonttouch program_folder cfg/\ndonttouch program_folder user.ini\n");
    UpdateFileList list;
    // The vector is not emptied first: the server's version parts are appended after the 9 already
    // there.
    std::vector<unsigned int> version{9};
    ASSERT_EQ(FileList(list, version), kUpgrOk) << log.Text().c_str();
    EXPECT_EQ(version, (std::vector<unsigned int>{9, 3, 1, 2}));

    std::vector<std::tuple<int32_t, std::wstring, int32_t>> folders,
        expectedFolders{{1, L"plugins\\", 1}, {1, L"plugins\\sub\\", 1}, {1, L"cfg\\", 5}};
    for (const DirItem& d : list.folders) folders.emplace_back(d.location, d.path, d.state);
    EXPECT_EQ(folders, expectedFolders);
    // Program-folder files come first. A size is the released file's byte count, 3 for a.dll,
    // while user.ini, named only by a DontTouch directive, has size 0.
    std::vector<std::tuple<int32_t, std::wstring, int32_t, uint32_t>> files,
        expectedFiles{{1, L"a.dll", 1, 3},
                      {1, L"plugins\\sub\\p.dll", 1, 1},
                      {1, L"user.ini", 5, 0},
                      {2, L"s.dll", 1, 1}};
    for (const FileItem& f : list.files) files.emplace_back(f.location, f.path, f.state, f.size);
    EXPECT_EQ(files, expectedFiles);
    EXPECT_EQ(list.files[0].hash.print(), kHash);  // SHA-1 of "abc"
}

TEST_F(UpdateServerClientTest, FileListAnswersAreReadOrRefusedEntryByEntry) {
    struct Case {
        std::string name, answer;
        int code;
        size_t files;
    } cases[] = {
        {"version with a letter", List(File("a.dll"), "3.1.x"), kUpgrOk, 1},
        {"DontTouch without Location", List(File("a.dll", "<DontTouch>yes</DontTouch>")), kUpgrOk,
         1},
        {"DontTouch outside the program folder",
         List(File("a.dll", "<DontTouch>yes</DontTouch><Location>system_folder</Location>")),
         kUpgrInvalidAnswer, 0},
        {"DontTouch folder outside the program folder",
         Ok("<Version>1</Version><DirList><Dir><Location>system_folder</Location><DontTouch>yes"
            "</DontTouch><Path>d/</Path></Dir></DirList><FileList>" +
            File("a.dll") + "</FileList>"),
         kUpgrInvalidAnswer, 0},
        {"unknown location", List(File("a.dll", "<Location>elsewhere</Location>")), kUpgrOk, 1},
        {"size with trailing text", List(File("a.dll", "", kHash, " 12abc")), kUpgrOk, 1},
        {"size that is no number", List(File("a.dll", "", kHash, "abc")), kUpgrInvalidAnswer, 0},
        {"size beyond 32 bits", List(File("a.dll", "", kHash, "4294967296")), kUpgrInvalidAnswer,
         0},
        {"short hash", List(File("a.dll", "", kHash.substr(1))), kUpgrDigestLength, 0},
        {"hash with a G", List(File("a.dll", "", "G" + kHash.substr(1))), kUpgrDigestCharacter, 0},
        {"no Path", List("<File><Hash>" + kHash + "</Hash><FileSize>1</FileSize></File>"),
         kUpgrInvalidAnswer, 0},
        {"no Hash", List("<File><Path>a</Path><FileSize>1</FileSize></File>"), kUpgrInvalidAnswer,
         0},
        {"no FileSize", List("<File><Path>a</Path><Hash>" + kHash + "</Hash></File>"),
         kUpgrInvalidAnswer, 0},
        {"no Version", Ok("<FileList>" + File("a.dll") + "</FileList>"), kUpgrInvalidAnswer, 0},
        {"a version that never ends", List(File("a.dll"), ManyParts(40)), kUpgrInvalidAnswer, 0},
        {"no FileList", Ok("<Version>1</Version>"), kUpgrInvalidAnswer, 0},
        {"an empty FileList", List(""), kUpgrInvalidAnswer, 0},
        {"two FileLists",
         Ok("<Version>1</Version><FileList>" + File("a") + "</FileList><FileList>" + File("b") +
            "</FileList>"),
         kUpgrInvalidAnswer, 0},
        {"two DirLists",
         Ok("<Version>1</Version><DirList/><DirList/><FileList>" + File("a") + "</FileList>"),
         kUpgrInvalidAnswer, 0},
        {"two OK elements", Answer("<Body status=\"ok\"><OK/><OK/></Body>"), kUpgrInvalidAnswer, 0},
        {"unknown status", Answer("<Body status=\"maybe\"/>"), kUpgrInvalidAnswer, 0},
        {"no Body", Answer(""), kUpgrInvalidAnswer, 0},
        {"maintenance",
         List(File("a.dll"))
             .replace(List(File("a.dll")).find("<OK>"), 4, "<OK repo_update=\"yes\">"),
         kUpgrMaintenance, 0},
    };
    // Every answer goes through the lax schemas, so the client's own reading is what accepts or
    // refuses it; the refused cases here leave no files in the list.
    for (const Case& c : cases) {
        UpdateFileList list;
        std::vector<unsigned int> version;
        EXPECT_EQ(FileListLax(c.answer, list, version), c.code) << c.name;
        EXPECT_EQ(list.files.size(), c.files) << c.name;
        // 3.1.x yields 3 and 1: reading stops at the part that is not a number.
        if (c.name == "version with a letter") {
            EXPECT_EQ(version, (std::vector<unsigned>{3, 1}));
        } else if (c.name == "DontTouch without Location") {
            EXPECT_EQ(list.files[0].location, kLocationProgramFolder);
            EXPECT_EQ(list.files[0].state, kStateDontTouch);
        } else if (c.name == "unknown location") {
            EXPECT_EQ(list.files[0].location, kLocationUnknown);
        } else if (c.name == "size with trailing text") {
            EXPECT_EQ(list.files[0].size, 12u);
        } else if (c.name == "maintenance") {
            // A maintenance answer leaves the version empty, although the answer carries one.
            EXPECT_TRUE(version.empty());
        }
    }
}

TEST_F(UpdateServerClientTest, PathsThatCouldLeaveTheirFolderAreRefused) {
    // Parent steps, absolute, drive and UNC paths, a tab written as a character reference, an
    // empty step and an empty path.
    const std::string paths[] = {"../x.dll",         "a/../../x.dll", "/etc/x.dll", "C:/x.dll",
                                 "\\\\share\\x.dll", "a&#9;b.dll",    "a//b.dll",   ""};
    for (const std::string& path : paths) {
        UpdateFileList list;
        std::vector<unsigned int> version;
        // The good entry before the bad one stays in the list: a refusal does not undo entries
        // already read.
        EXPECT_EQ(FileListLax(List(File("good.dll") + File(path)), list, version),
                  kUpgrInvalidAnswer)
            << path;
        ASSERT_EQ(list.files.size(), 1u) << path;
        EXPECT_EQ(list.files[0].path, L"good.dll");
        UpdateFileList folders;
        // The same path with a trailing slash as a folder is refused too, and no folder is kept.
        EXPECT_EQ(FileListLax(Ok("<Version>1</Version><DirList><Dir><Path>" + path +
                                 "/</Path></Dir></DirList><FileList>" + File("a") + "</FileList>"),
                              folders, version),
                  kUpgrInvalidAnswer)
            << path;
        EXPECT_TRUE(folders.folders.empty()) << path;
    }
}

// Names of the staging layout itself are the layout's, in the program
// folder's place; below a system folder they are ordinary names.
TEST_F(UpdateServerClientTest, NamesOfTheStagingLayoutAreRefusedInTheProgramFolder) {
    struct Case {
        std::string path, location;
        int code;
    } cases[] = {
        {"._ORV_UPGRADE_delete", "program_folder", kUpgrInvalidAnswer},
        {"._orv_upgrade_DELETE", "program_folder", kUpgrInvalidAnswer},
        {"_ORV_UPGRADE_SYSTEM/x.dll", "program_folder", kUpgrInvalidAnswer},
        {"_ORV_UPGRADE_SYSTEM\\x.dll", "program_folder", kUpgrInvalidAnswer},
        {"_orv_upgrade_system_com/x.dll", "program_folder", kUpgrInvalidAnswer},
        {"_ORV_UPGRADE_SYSTEM", "program_folder", kUpgrInvalidAnswer},
        {"._ORV_UPGRADE_delete", "elsewhere", kUpgrInvalidAnswer},
        {"_ORV_UPGRADE_SYSTEM/x.dll", "elsewhere", kUpgrInvalidAnswer},
        {"_ORV_UPGRADE_SYSTEMS/x.dll", "program_folder", kUpgrOk},
        {"sub/._ORV_UPGRADE_delete", "program_folder", kUpgrOk},
        {"._ORV_UPGRADE_delete", "system_folder", kUpgrOk},
        {"_ORV_UPGRADE_SYSTEM/x.dll", "system_folder_com", kUpgrOk},
    };
    // Staging names are refused at the program folder and at an unknown location, in any letter
    // case and with either slash. They are allowed below a system location, inside a subfolder, or
    // where a name only begins with them.
    for (const Case& c : cases) {
        std::string where = "<Location>" + c.location + "</Location>";
        UpdateFileList list;
        std::vector<unsigned int> version;
        EXPECT_EQ(FileListLax(List(File("good.dll") + File(c.path, where)), list, version), c.code)
            << c.path << " in " << c.location;
        // A refused entry leaves only good.dll in the list.
        EXPECT_EQ(list.files.size(), c.code == kUpgrOk ? 2u : 1u) << c.path;
        UpdateFileList folders;
        EXPECT_EQ(FileListLax(Ok("<Version>1</Version><DirList><Dir>" + where + "<Path>" + c.path +
                                 "/</Path></Dir></DirList><FileList>" + File("a") + "</FileList>"),
                              folders, version),
                  c.code)
            << c.path << "/ in " << c.location;
    }
}

// The cap is applied to the parsed answer before its schema: 200,000
// entries are read, one more is refused without validating them all.
TEST_F(UpdateServerClientTest, AListOverTheCapIsRefusedBeforeItsSchema) {
    for (size_t entries : {kMaxListEntries, kMaxListEntries + 1}) {
        // One Dir plus entries - 1 files make exactly the number of entries tried.
        std::string dirs = "<Dir><Path>d/</Path></Dir>", files;
        // About 90 bytes per file entry, reserved up front so a string this large is not regrown.
        files.reserve(entries * 90);
        for (size_t i = 1; i < entries; ++i)
            files += "<File><Path>f" + std::to_string(i) + "</Path><Hash>" + kHash +
                     "</Hash><FileSize>1</FileSize></File>";
        Verbatim("getfilelist", Ok("<Version>3.1.1.2</Version><DirList>" + dirs +
                                   "</DirList><FileList>" + files + "</FileList>"));
        UpdateFileList list;
        std::vector<unsigned int> version;
        // Clearing the log keeps the message check to this round.
        UpgradeLogClear();
        int result = FileList(list, version);
        if (entries == kMaxListEntries) {
            // Only the first 2000 characters of the log are shown on failure.
            EXPECT_EQ(result, kUpgrOk) << log.Narrow().substr(0, 2000);
            EXPECT_EQ(list.files.size() + list.folders.size(), entries);
        } else {
            EXPECT_EQ(result, kUpgrInvalidAnswer);
            EXPECT_TRUE(log.Contains(L"Server response lists more than 200000 entries"))
                << log.Narrow().substr(0, 2000);
            EXPECT_TRUE(list.files.empty());
        }
    }
}

// The schema leaves the pairing of status and element to the reader.
TEST_F(UpdateServerClientTest, AStatusThatDoesNotMatchItsElementIsRefusedByTheReader) {
    struct Case {
        std::string name, answer;
        int code;
    } cases[] = {
        {"ok with an error", Answer("<Body status=\"ok\"><Error><Code>1</Code></Error></Body>"),
         kUpgrInvalidAnswer},
        {"error with a list", Answer("<Body status=\"error\"><OK/></Body>"), kUpgrServerError},
    };
    // An ok status with an Error element is a malformed answer, while an error status with an OK
    // element counts as a server error: the status picks the code.
    for (const Case& c : cases) {
        Verbatim("getfilelist", c.answer);
        UpdateFileList list;
        std::vector<unsigned int> version;
        EXPECT_EQ(FileList(list, version), c.code) << c.name;
        EXPECT_TRUE(list.files.empty()) << c.name;
    }
}

TEST_F(UpdateServerClientTest, ErrorAnswersLeaveTheirCodeAndMessageForTheCaller) {
    struct Case {
        std::string settings, lastError;
    } cases[] = {{"error 42 busy\n", "42 : busy"}, {"error 42 -\n", "42 : unspecified"}};
    // A "-" in place of the message is reported as "unspecified".
    for (const Case& c : cases) {
        Settings(c.settings);
        UpdateFileList list;
        std::vector<unsigned int> version;
        EXPECT_EQ(FileList(list, version), kUpgrServerError) << c.settings;
        std::wstring expected(c.lastError.begin(), c.lastError.end());
        // After each failed request, GetLastServerErrorText holds the code and message joined by "
        // : ".
        EXPECT_EQ(std::wstring(GetLastServerErrorText()), expected);
    }
    // The first error's text is still in the log after the second request.
    EXPECT_TRUE(log.Contains(L"GetFileList: Server vrátil chybovou odpovìï 42 : busy"));
    // A maintenance answer has its own code and leaves list and version empty.
    Settings("maintenance\n");
    UpdateFileList list;
    std::vector<unsigned int> version;
    EXPECT_EQ(FileList(list, version), kUpgrMaintenance);
    EXPECT_TRUE(list.files.empty());
    EXPECT_TRUE(version.empty());
}

TEST_F(UpdateServerClientTest, BrokenExchangesAndAnswersGiveTransportOrAnswerCodes) {
    Release("program_folder", "a.dll", "abc");
    struct Case {
        std::string mode;
        int code;
    } cases[] = {{"no-content-length", kUpgrTransport}, {"held-back", kUpgrTransport},
                 {"huge-body", kUpgrTransport},         {"empty-body", kUpgrInvalidAnswer},
                 {"invalid-xml", kUpgrInvalidAnswer},   {"fails-schema", kUpgrInvalidAnswer}};
    // Failures during the exchange give kUpgrTransport; an answer that arrives whole but is empty,
    // not XML or against the schema gives kUpgrInvalidAnswer.
    for (const Case& c : cases) {
        Settings("mode " + c.mode + "\n");
        UpdateFileList list;
        std::vector<unsigned int> version;
        EXPECT_EQ(FileList(list, version), c.code) << c.mode;
    }
    // Each failure is logged with the request's name and the exception's text.
    EXPECT_TRUE(
        log.Contains(L"GetFileList: Nastala vyjímka v HTTP(S) komunikaci: Error in HTTPS "
                     L"connection.\nLibrary error number: "));
    EXPECT_TRUE(
        log.Contains(L"GetFileList: Nastala vyjímka ve validaci XML odpovìdi: Server "
                     L"response not well-formed."));
}

// A server that trickles its answers, fast enough for the low-speed guard:
// the check ends at its own deadline, the download is not held to it.
TEST_F(UpdateServerClientTest, ATricklingServerMeetsTheChecksDeadlineNotTheDownloads) {
    Release("program_folder", "a.dll", std::string(600, 'a'));
    Settings("version 3.1.1.2\ntrickle 300\ncompression store\n");
    RequestPoster::Limits limits = RequestPoster::getLimits();
    // Only the list request is held to checkTimeoutSeconds; one second is far below what the
    // trickled answer needs.
    limits.checkTimeoutSeconds = 1;
    RequestPoster::setLimits(limits);

    UpdateFileList list;
    std::vector<unsigned int> version;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileList(list, version), kUpgrTransport);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "the answer alone takes several seconds";
    EXPECT_TRUE(log.Contains(L"GetFileList: Nastala vyjímka v HTTP(S) komunikaci")) << log.Narrow();

    start = std::chrono::steady_clock::now();
    std::vector<DownloadItem> items{Item(1, L"a.dll", 600)};
    ASSERT_EQ(UpdateServerClient(&config, nullptr).GetZipFile(&items), kUpgrOk) << log.Narrow();
    // The download from the same slow server succeeds and takes longer than that second, so
    // GetZipFile is not cut off by the check deadline.
    EXPECT_GT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(limits.checkTimeoutSeconds));
    EXPECT_EQ(items[0].length, 600u);
}

TEST_F(UpdateServerClientTest, AnUntrustedCertificateOrAMissingSchemaStopsTheRequest) {
    Release("program_folder", "a.dll", "abc");
    UpdateFileList list;
    std::vector<unsigned int> version;
    // A CA that did not sign the server's certificate makes the exchange fail as a transport
    // error.
    RequestPoster::setCaFile(TestPki::Get().foreignCaCert);
    EXPECT_EQ(FileList(list, version), kUpgrTransport);
    RequestPoster::setCaFile(TestPki::Get().caCert);
    // Counting the recorded requests shows whether the next call reached the server.
    size_t sent = server->Requests().size();
    config.setRelaxNGPath(scenario.Path());  // holds no schema
    EXPECT_EQ(FileList(list, version), kUpgrInvalidAnswer);
    EXPECT_EQ(server->Requests().size(), sent);  // refused before anything was sent
    EXPECT_TRUE(list.files.empty());
}

TEST_F(UpdateServerClientTest, AZipBringsEachRequestedFileInOrder) {
    // 200,000 bytes from a formula of the index, zero bytes included, so any lost, moved or
    // truncated byte changes the result.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    Release("program_folder", "a.dll", big);
    Release("system_folder", "plugins/x.dll", "system");
    Release("system_folder_com", "c.dll", "");
    // Runs once with the server's defaults and once with stored entries and line-broken Base64;
    // both must give the same bytes.
    for (const char* settings : {"", "compression store\nbase64-lines\n"}) {
        Settings(settings);
        // Each item names location, path and listed size; the answer fills data and length in the
        // same order.
        std::vector<DownloadItem> items{Item(1, L"a.dll", 200000), Item(2, L"plugins\\x.dll", 6),
                                        Item(3, L"c.dll", 0)};
        ASSERT_EQ(UpdateServerClient(&config, nullptr).GetZipFile(&items), kUpgrOk)
            << settings << log.Text().c_str();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(items[0].data), items[0].length), big);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(items[1].data), items[1].length), "system");
        // An empty file comes back with length 0.
        EXPECT_EQ(items[2].length, 0u);
    }
}

TEST_F(UpdateServerClientTest, ZipArchivesThatDoNotMatchTheRequestAreRefused) {
    Release("program_folder", "x.dll", std::string(100000, 'x'));
    Release("program_folder", "y.dll", "y");
    struct Case {
        std::string name, settings;
        uint32_t listedSize;
        int code;
    } cases[] = {
        {"entry named in another case", "zip-rename x.dll X.dll\n", 100000, kUpgrInvalidAnswer},
        {"a folder entry more", "zip-extra-folder extra\n", 100000, kUpgrInvalidAnswer},
        {"larger than listed", "", 100, kUpgrInvalidAnswer},
        {"as listed", "", 100000, kUpgrOk},
    };
    // Archive entries must match the requested names exactly, letter case included, with no extra
    // entries, and no file may exceed its listed size: a 100-byte listing is refused for the
    // 100,000-byte file.
    for (const Case& c : cases) {
        Settings(c.settings);
        std::vector<DownloadItem> items{Item(1, L"x.dll", c.listedSize), Item(1, L"y.dll", 1)};
        EXPECT_EQ(UpdateServerClient(&config, nullptr).GetZipFile(&items), c.code) << c.name;
    }
    std::remove(scenario.File("scenario.txt").c_str());
    struct Broken {
        std::string name, answer;
        int code;
    } broken[] = {
        {"not Base64", Ok("<ZIP>@@@@</ZIP>"), kUpgrInvalidAnswer},
        {"no ZIP element", Ok(""), kUpgrInvalidAnswer},
        {"not an archive", Ok("<ZIP>YWJjZA==</ZIP>"), kUpgrRequestOther},
        {"empty archive", Ok("<ZIP>UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==</ZIP>"), kUpgrInvalidAnswer},
    };
    // Each refusal leaves the item's data null. Only the answer that is not an archive gives
    // kUpgrRequestOther; the others give kUpgrInvalidAnswer.
    for (const Broken& b : broken) {
        Verbatim("getfile", b.answer);
        std::vector<DownloadItem> items{Item(1, L"x.dll", 100000)};
        EXPECT_EQ(UpdateServerClient(&config, nullptr).GetZipFile(&items), b.code) << b.name;
        EXPECT_EQ(items[0].data, nullptr) << b.name;
    }
}

TEST_F(UpdateServerClientTest, OneFileArrivesInTheCallersBuffer) {
    Release("system_folder", "plugins/x.dll", "single file");
    // Base64 split over lines decodes like a single line.
    Settings("base64-lines\n");
    FileItem item;
    item.location = kLocationSystemFolder;
    item.path = L"plugins\\x.dll";
    unsigned char* data = nullptr;
    uint32_t size = 0;
    // The file arrives in a buffer that the caller releases with free().
    ASSERT_EQ(UpdateServerClient(&config, nullptr).GetFile(&item, &data, &size), kUpgrOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "single file");
    free(data);
    item.path = L"missing.dll";
    data = nullptr;
    // A file the server does not have gives kUpgrServerError and leaves the pointer null.
    EXPECT_EQ(UpdateServerClient(&config, nullptr).GetFile(&item, &data, &size), kUpgrServerError);
    EXPECT_EQ(data, nullptr);
    // A File element whose content the client refuses gives kUpgrInvalidAnswer.
    Verbatim("getfile", Ok("<File>YWJj=</File>"));
    EXPECT_EQ(UpdateServerClient(&config, nullptr).GetFile(&item, &data, &size),
              kUpgrInvalidAnswer);
    // A null item or a null data pointer is refused with kUpgrNullArgument.
    EXPECT_EQ(UpdateServerClient(&config, nullptr).GetFile(nullptr, &data, &size),
              kUpgrNullArgument);
    EXPECT_EQ(UpdateServerClient(&config, nullptr).GetFile(&item, nullptr, &size),
              kUpgrNullArgument);
}

}  // namespace
