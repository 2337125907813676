// The update transport against real servers on 127.0.0.1: what goes on the
// wire, progress, the answer's validation, and each way an exchange fails.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "UpgradeTestSupport.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/UpdateTestServer.h"
#include "upgrade/RelaxNGValidator.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpdateExceptions.h"

namespace {

using orvtest::Answer;
using orvtest::TestPki;
using orvtest::TestServer;

// ORV_SOURCE_DIR comes from the build and points the schema path into the source tree, so the real
// file-list schema is used.
const std::string kSchemas = ORV_SOURCE_DIR "/upgrade/RelaxNG/";
const std::string kFileListSchema = kSchemas + "orvupgr_getfilelist_A_v1.rng";

// Server options by position: TLS on or off, certificate file, key file, and a fourth value left
// empty.
TestServer::Options Plain() { return {false, "", "", ""}; }
TestServer::Options Tls(const std::string& cert, const std::string& key) {
    return {true, cert, key, ""};
}

// An error answer that the file-list schema accepts, served below with HTTP status 500.
const std::string kErrorAnswer =
    "<?xml version=\"1.0\"?>\n<ORV><Response><Body status=\"error\"><Error><Code>42</Code>"
    "</Error></Body></Response></ORV>\n";

// Limits short enough that a stalled server ends a test in a second or two.
class RequestPosterTest : public ::testing::Test {
  protected:
    // The limits and CA file are static RequestPoster settings shared by every poster; trusting
    // the test CA lets servers with TestPki certificates pass verification.
    void SetUp() override {
        RequestPoster::Limits limits;
        limits.connectTimeoutSeconds = 5;
        limits.lowSpeedSeconds = 1;
        limits.lowSpeedBytes = 1;
        limits.totalTimeoutSeconds = 20;
        RequestPoster::setLimits(limits);
        RequestPoster::setCaFile(TestPki::Get().caCert);
    }
    // Restoring the defaults keeps these short limits and the test CA from reaching other tests.
    void TearDown() override {
        RequestPoster::setLimits(RequestPoster::Limits{});
        RequestPoster::setCaFile("");
    }

    // The step number of the HTTPSException the exchange raises, 0 without one.
    static int FailedStep(const std::string& address, int* curlCode = nullptr) {
        RequestPoster poster(address, L"ORVBrenmarHost");
        try {
            // A fixed tiny body and no progress callback, so only the transport can fail.
            poster.send("<x/>", nullptr);
        } catch (const HTTPSException& e) {
            // The library error code is copied out only when the caller asked for it.
            if (curlCode) *curlCode = e.errorNumber;
            // The exception text must carry "Line: " with the same step number, followed by a
            // newline.
            EXPECT_NE(std::string(e.what()).find("Line: " + std::to_string(e.line) + "\n"),
                      std::string::npos);
            return e.line;
        }
        return 0;
    }
};

// RecordProgress is a plain function, so the calls it sees are kept in a global that a test clears
// before sending.
std::vector<std::pair<int, int>> g_progress;
void RecordProgress(int total, int done) { g_progress.emplace_back(total, done); }

TEST_F(RequestPosterTest, AddressesSplitIntoSchemeHostPortAndObject) {
    // The scheme is kept as written and matched by exact case: upper-case HTTPS is not secure and
    // gets port 80. The object has no leading slash, and a colon after the first slash belongs to
    // it, not to the port.
    struct Case {
        const char* address;
        const char* scheme;
        bool secure;
        const char* host;
        int port;
        const char* object;
    } cases[] = {
        {"https://upd.example/cgi-bin/upgradeapp.cgi", "https", true, "upd.example", 443,
         "cgi-bin/upgradeapp.cgi"},
        {"http://upd.example:8080/cgi-bin/upgradeapp.cgi", "http", false, "upd.example", 8080,
         "cgi-bin/upgradeapp.cgi"},
        {"http://upd.example/a:9/b", "http", false, "upd.example", 80, "a:9/b"},
        {"https://upd.example", "https", true, "upd.example", 443, ""},
        {"HTTPS://upd.example/x", "HTTPS", false, "upd.example", 80, "x"},
        // An IPv6 literal keeps its brackets; its colons are not the port's.
        {"http://[::1]:8080/cgi-bin/upgradeapp.cgi", "http", false, "[::1]", 8080,
         "cgi-bin/upgradeapp.cgi"},
        {"https://[2001:db8::5]/x", "https", true, "[2001:db8::5]", 443, "x"},
        {"http://[::1]", "http", false, "[::1]", 80, ""},
    };
    for (const Case& c : cases) {
        RequestPoster::AddressParts parts;
        ASSERT_TRUE(RequestPoster::splitAddress(c.address, parts)) << c.address;
        EXPECT_EQ(parts.scheme, c.scheme) << c.address;
        EXPECT_EQ(parts.secure, c.secure) << c.address;
        EXPECT_EQ(parts.host, c.host) << c.address;
        EXPECT_EQ(parts.port, c.port) << c.address;
        EXPECT_EQ(parts.object, c.object) << c.address;
    }
    RequestPoster::AddressParts parts;
    // Refused are: no scheme separator, an empty host, an unclosed bracket, text between the
    // bracket and the port, and a bracket closed inside the path.
    EXPECT_FALSE(RequestPoster::splitAddress("no address", parts));
    EXPECT_FALSE(RequestPoster::splitAddress("https:///x", parts));
    for (const char* broken : {"http://[::1", "http://[::1]x:80/", "http://[::1/x]:80"})
        EXPECT_FALSE(RequestPoster::splitAddress(broken, parts)) << broken;
}

TEST_F(RequestPosterTest, PostsTheRequestAsPlainTextWithoutExpectAndReportsProgressIn500s) {
    TestServer server(Tls(TestPki::Get().serverCert, TestPki::Get().serverKey));
    std::string body(1234, 'x');
    server.Route("/cgi-bin/upgradeapp.cgi", Answer{200, {}, body});
    std::string request(70000, 'r');  // large enough that libcurl would ask to continue
    RequestPoster poster(server.Url("/cgi-bin/upgradeapp.cgi"), L"ORVBrenmarHost");
    g_progress.clear();
    poster.send(request, RecordProgress);

    EXPECT_EQ(poster.getAnswerLength(), body.size());
    // Progress arrives as (total, done) in steps of 500 bytes plus a final call at the total: 1234
    // bytes give 500, 1000 and 1234.
    std::vector<std::pair<int, int>> expected{{1234, 500}, {1234, 1000}, {1234, 1234}};
    EXPECT_EQ(g_progress, expected);
    ASSERT_EQ(server.Requests().size(), 1u);
    const orvtest::RecordedRequest seen = server.Requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/cgi-bin/upgradeapp.cgi");
    EXPECT_EQ(seen.body, request);
    // The request goes out as text/plain, with no Expect header despite its size, and with the
    // wide agent name as User-Agent.
    EXPECT_EQ(seen.Header("Content-Type"), "text/plain");
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_EQ(seen.Header("User-Agent"), "ORVBrenmarHost");
}

TEST_F(RequestPosterTest, AnErrorStatusWithAValidBodyIsAnAnswerLikeAnyOther) {
    TestServer server(Plain());
    server.Route("/cgi-bin/upgradeapp.cgi", Answer{500, {}, kErrorAnswer});
    RequestPoster poster(server.Url("/cgi-bin/upgradeapp.cgi"), L"a");
    RelaxNGValidator validator(kFileListSchema);
    // The 500 status raises nothing: the body is validated and read like a success.
    poster.post("<x/>", validator, nullptr);
    XmlAnswer& answer = poster.getAnswer();
    std::vector<xmlNodePtr> codes = answer.query("//Code", answer.getRoot());
    ASSERT_EQ(codes.size(), 1u);
    std::string code;
    EXPECT_TRUE(answer.getText(codes[0], code));
    EXPECT_EQ(code, "42");
}

TEST_F(RequestPosterTest, EachBrokenExchangeNamesTheStepThatFailed) {
    const TestPki& pki = TestPki::Get();
    orvtest::TempFolder tree;
    orvtest::UpdateTestServer update({.tls = true,
                                      .certFile = pki.serverCert,
                                      .keyFile = pki.serverKey,
                                      .scenario = tree.Path()});
    TestServer foreign(Tls(pki.foreignCert, pki.foreignKey));
    TestServer wrongName(Tls(pki.wrongNameCert, pki.wrongNameKey));
    // Starting and destroying a server in this block leaves a port that nobody listens on.
    int closedPort;
    {
        TestServer gone(Plain());
        closedPort = gone.Port();
    }
    // Switches the update server's behaviour through its scenario file; the address it returns is
    // the same each time.
    auto withMode = [&](const std::string& mode) {
        orvtest::WriteFile(tree.File("scenario.txt"), "mode " + mode + "\n");
        return update.Address();
    };
    struct Case {
        std::string name, mode, address;
        int step;
        int curlCode;
    } cases[] = {
        {"no Content-Length", "no-content-length", "", 201, 8},
        {"endless body", "huge-body", "", 201, 63},
        {"untrusted certificate", "", foreign.Url("/cgi-bin/upgradeapp.cgi"), 192, 60},
        {"wrong host name", "", wrongName.Url("/cgi-bin/upgradeapp.cgi"), 192, 60},
        {"nobody listening", "", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", 192, 7},
        {"plain http off this machine", "", "http://192.0.2.1/cgi-bin/upgradeapp.cgi", 171, 1},
        {"another scheme", "", "ftp://127.0.0.1/x", 171, 1},
        {"user name in the host", "", "https://user:pw@127.0.0.1/x", 171, 3},
        {"port out of range", "", "https://127.0.0.1:70000/x", 171, 3},
    };
    for (const Case& c : cases) {
        // Cases with a mode go to the update server; the others use their own address.
        std::string address = c.mode.empty() ? c.address : withMode(c.mode);
        int code = -1;
        // Malformed addresses, the foreign scheme and plain http to an address off this machine
        // all fail at step 171, certificate and connection failures at 192, and body problems at
        // 201.
        EXPECT_EQ(FailedStep(address, &code), c.step) << c.name;
        EXPECT_EQ(code, c.curlCode) << c.name;
    }
    // A body that stops halfway fails while it is read.
    withMode("held-back");
    int code = -1;
    // Step 232 and its own library code set this read failure apart from the 201 cases.
    EXPECT_EQ(FailedStep(update.Address(), &code), 232);
    EXPECT_EQ(code, 28);
}

TEST_F(RequestPosterTest, AnAnswerOverTheLimitIsRefusedByItsLength) {
    TestServer server(Plain());
    server.Route("/u", Answer{200, {}, std::string(5000, 'x')});
    // Starts from the current limits, so the short timeouts from SetUp stay in force.
    RequestPoster::Limits limits = RequestPoster::getLimits();
    limits.maxAnswerBytes = 4096;
    RequestPoster::setLimits(limits);
    // 5000 bytes against a 4096-byte limit fail at step 201, the same step as a missing
    // Content-Length.
    EXPECT_EQ(FailedStep(server.Url("/u")), 201);
    limits.maxAnswerBytes = 5000;
    RequestPoster::setLimits(limits);
    // A limit equal to the answer's size lets it through, so the bound is inclusive.
    EXPECT_EQ(FailedStep(server.Url("/u")), 0);
}

TEST_F(RequestPosterTest, AnswersThatAreNotValidXmlOfTheSchemaAreRefused) {
    TestServer server(Plain());
    struct Case {
        std::string body, message;
    } cases[] = {
        {"", "Server response not well-formed"},
        {"<ORV><Response>", "Server response not well-formed"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE ORV [<!ENTITY a \"ok\">]>\n<ORV><Response><Body "
         "status=\"error\"><Error><Code>&a;</Code></Error></Body></Response></ORV>",
         "Server response not well-formed"},
        {"<ORV><Unexpected/></ORV>", "Response validation failed with the following errors:\n"},
        {"<ORV><Response><Body status=\"maybe\"/></Response></ORV>",
         "Response validation failed with the following errors:\n"},
    };
    // The route is replaced for each case, and each case gets a fresh poster and validator. An
    // empty body, a truncated document and a document that declares an entity in a DOCTYPE are all
    // reported as not well-formed; well-formed documents that the schema rejects get the
    // validation message.
    for (const Case& c : cases) {
        server.Route("/u", Answer{200, {}, c.body});
        RequestPoster poster(server.Url("/u"), L"a");
        RelaxNGValidator validator(kFileListSchema);
        try {
            poster.post("<x/>", validator, nullptr);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const XMLException& e) {
            // Only the start of the message is fixed; the validation errors follow it.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.body;
            EXPECT_GT(std::string(e.what()).size(), c.message.size() - 1) << c.body;
        }
    }
}

}  // namespace
