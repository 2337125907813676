// The host as the browsers that users have start it: a headless Chromium or
// Firefox loads the test extension, which plays the browser side of the
// protocol through the browser's own native messaging, and the host
// provisions the test PKI library from an HTTPS server on 127.0.0.1.
#include "e2e/BrowserTestFixture.h"
#include "e2e/LibraryRelease.h"
#include "e2e/PatternText.h"
#include "support/SigningKey.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

namespace orv::e2e {
namespace {

constexpr int kPatternLength = 2700000;  // over 2.5 MB of output

// What the system calls itself, as /etc/os-release names it for people.
std::string OsPrettyName() {
    std::istringstream in(orvtest::ReadFile("/etc/os-release"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

orvtest::Answer File(const std::string& type, const std::string& body) {
    orvtest::Answer answer;
    answer.headers = {{"Content-Type", type}};
    answer.body = body;
    return answer;
}

class BrowserHost : public BrowserEndToEnd {
  protected:
    void SetUp() override {
        BrowserEndToEnd::SetUp();
        hostProgram_ = ORV_HOST_PROGRAM;
    }

    // Machine settings of the host: no start-up update, servers on 127.0.0.1
    // allowed, the test's signing key, the test CA for downloads. Nothing
    // names a trusted browser: the browser must pass the caller check on its
    // own merits.
    void WriteMachineSettings(const std::string& caFile) {
        const auto& key = orvtest::TestSigningKey::Shared();
        std::ostringstream reg;
        reg << "Windows Registry Editor Version 5.00\n\n"
            << "[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
            << "\"UpdateEnabled\"=dword:00000000\n"
            << "\"AllowLocalDownloads\"=dword:00000001\n"
            << "\"ConfigSigningKeyId\"=\"" << key.Id() << "\"\n"
            << "\"ConfigSigningKey\"=\"" << key.PublicKeyBase64() << "\"\n";
        if (!caFile.empty()) reg << "\"CaFile\"=\"" << caFile << "\"\n";
        orvtest::WriteFile(registryDir_ + "/HKLM.reg", reg.str());
    }
};

TEST_P(BrowserHost, HostServesTheBrowserAndProvisionsALibrary) {
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    orvtest::TestServer https(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    WriteMachineSettings(pki.caCert);

    // Only the extension that runs the test may use the library.
    const std::string extensionId = TestExtensionId(GetParam());
    LibraryRelease release = MakeLibraryRelease(ORV_E2E_LIBRARY, {extensionId}, "e2epki.zip",
                                                orvtest::TestSigningKey::Shared());
    https.Route("/libs/e2epki.orv", File("application/octet-stream", release.config));
    https.Route("/libs/e2epki.zip", File("application/zip", release.package));

    const std::string sized = R"(["char[#2]","int*"])";
    const std::string uninit = orvtest::JsonText(Call("e2epki", "E2EUninit", "[]", "[]", "[]"));
    Json::Value loadValues = orvtest::ParseJsonText(R"(["e2epki", "", null, 0, "", ""])");
    loadValues[1] = https.Url("/libs/e2epki.orv");
    loadValues[4] = uninit;
    Json::Value loadCall =
        Call("ORVBrenmarHost", "LoadLibrary",
             R"(["const char*","const char*","char[#4]","int*","const char*","const char*"])", "[]",
             R"(["p3 char[#4] string"])");
    loadCall["function"]["inParamsVal"] = loadValues;

    Json::Value steps(Json::arrayValue);
    auto add = [&steps](const Json::Value& step) {
        steps.append(step);
        return steps.size() - 1;
    };
    auto hostCall = [&](int id, const char* name, const std::string& inParams,
                        const std::string& values, const std::string& outParams) {
        return add(CallStep(id, Call("ORVBrenmarHost", name, inParams, values, outParams)));
    };
    const std::string textOut = R"(["p1 char[#2] string"])";
    const size_t connectStep = add(Step("connect"));
    const size_t attached = add(Gate("attached"));
    const size_t initHost = hostCall(11, "InitHost", "[]", "[]", "[]");
    const size_t version = hostCall(12, "GetNativeHostVersion", sized, "[null,0]", textOut);
    const size_t errorText = hostCall(13, "GetHostErrorString", R"(["int","char[#3]","int*"])",
                                      "[10015,null,0]", R"(["p2 char[#3] string"])");
    const size_t osVersion = hostCall(14, "GetOsVersion", sized, "[null,0]", textOut);
    const size_t spVersion = hostCall(15, "GetSpVersion", sized, "[null,0]", textOut);
    const size_t usb = hostCall(16, "GetUsbSupport", R"(["int*"])", "[0]", R"(["p1 int* int"])");
    const size_t load = add(CallStep(17, loadCall));
    const size_t pattern = add(CallStep(
        18, Call("e2epki", "E2EPattern", R"(["int","char[#3]","int*"])",
                 "[" + std::to_string(kPatternLength) + ",null,0]", R"(["p2 char[#3] string"])")));
    const size_t closeStep = add(Step("close"));
    Launch(steps);

    EXPECT_EQ(Result(connectStep)["kind"].asString(), "connected");
    ExitWatch* host = AttachHost("attached");
    ASSERT_NE(host, nullptr);
    Result(attached);

    // InitHost makes the host ask for the extension id, which the extension
    // answers before the response arrives.
    Json::Value result = Result(initHost);
    Json::Value response = Response(result);
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_GE(result["idAnswers"].asInt(), 1);

    struct TextCase {
        size_t step;
        const char* function;
        std::string expected;
    } texts[] = {
        {version, "GetNativeHostVersion", "3.1.1.1"},
        {errorText, "GetHostErrorString", "Unable to load library from the given URL."},
        {osVersion, "GetOsVersion", OsPrettyName()},
        {spVersion, "GetSpVersion", "0"},
    };
    for (const TextCase& c : texts) {
        response = Response(Result(c.step));
        EXPECT_EQ(response["function"]["name"].asString(), c.function);
        EXPECT_EQ(response["function"]["returnVal"], 0) << c.function;
        const std::string text = response["function"]["outParamsVal"][0].asString();
        EXPECT_EQ(text, c.expected) << c.function;
    }
    response = Response(Result(usb));
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_TRUE(response["function"]["outParamsVal"][0].isInt());

    // Provisioning: configuration and package fetched over HTTPS, the
    // library unpacked into its install folder and loaded.
    response = Response(Result(load));
    EXPECT_EQ(response["function"]["returnVal"], 0) << response.toStyledString();
    const std::string folder = response["function"]["outParamsVal"][0].asString();
    EXPECT_EQ(folder.rfind(programData_ + "/Orv BrenmarHost/lib/" + release.libraryName + "/" +
                               release.version,
                           0),
              0u)
        << folder;
    EXPECT_EQ(orvtest::ReadFile(folder + "/" + release.mainFile), release.library);
    int configFetches = 0, packageFetches = 0;
    for (const auto& request : https.Requests()) {
        configFetches += request.target == "/libs/e2epki.orv";
        packageFetches += request.target == "/libs/e2epki.zip";
    }
    EXPECT_EQ(configFetches, 1);
    EXPECT_EQ(packageFetches, 1);

    // The big output: cut into confirmed chunks and put back together byte
    // for byte.
    size_t chunks = 0;
    response = Response(Result(pattern), &chunks);
    EXPECT_GE(chunks, 3u);
    EXPECT_EQ(response["function"]["returnVal"], 0);
    const std::string output = response["function"]["outParamsVal"][0].asString();
    EXPECT_EQ(output.size(), static_cast<size_t>(kPatternLength));
    EXPECT_TRUE(output == PatternText(kPatternLength))
        << "the big output differs from what the library wrote";

    // "close" ends the host normally.
    EXPECT_EQ(Result(closeStep)["kind"].asString(), "disconnected");
    ExpectHostEnd(host, 0);
    EXPECT_TRUE(server_->WaitDone(deadline_));
    EXPECT_EQ(server_->ScriptFetches(), 1) << "the extension started its script again";
    EXPECT_TRUE(server_->Problems().empty());

    // The caller check passed with the browser itself at the other end.
    const std::string log = HostLog();
    EXPECT_NE(log.find("SecurityCheck: browser process signature verified."), std::string::npos);
    EXPECT_NE(log.find("SecurityCheck: client process path is the same as browser."),
              std::string::npos);
    EXPECT_NE(
        log.find("GetBrowserAndCmdPID: browser filepath is: " + BrowserExecutable(GetParam())),
        std::string::npos);
    // Shutdown after "close" ran the library's uninitialisation call.
    EXPECT_NE(log.find("UnInitialize(): calling the uninit function of the 'e2epki' library."),
              std::string::npos);
    // What the library wrote travelled to the page only; the log has none of it.
    EXPECT_EQ(log.find(PatternText(kPatternLength).substr(1000, 48)), std::string::npos);
}

TEST_P(BrowserHost, BadCallsGetAnErrorAndEndTheHost) {
    WriteMachineSettings("");
    struct BadCall {
        Json::Value step;
        int code;
    };
    std::vector<BadCall> cases;
    Json::Value notBase64 = Step("call");
    notBase64["id"] = 21;
    notBase64["content"] = "this is not base64!";
    cases.push_back({notBase64, 10081});
    cases.push_back({CallStep(22, Call("NotLoaded", "Anything", "[]", "[]", "[]")), 10015});
    Json::Value notJson = Step("call");
    notJson["id"] = 23;
    notJson["content"] = "bm90IGpzb24=";  // "not json"
    cases.push_back({notJson, 10012});

    // Each bad call ends its host; the next one gets a host of its own.
    Json::Value steps(Json::arrayValue);
    for (size_t i = 0; i < cases.size(); ++i) {
        steps.append(Step("connect"));
        steps.append(Gate("host" + std::to_string(i)));
        steps.append(cases[i].step);
    }
    Launch(steps);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("bad call " + std::to_string(i));
        EXPECT_EQ(Result(3 * i)["kind"].asString(), "connected");
        ExitWatch* host = AttachHost("host" + std::to_string(i));
        ASSERT_NE(host, nullptr);
        Json::Value result = Result(3 * i + 2);
        EXPECT_EQ(result["kind"].asString(), "error") << result.toStyledString();
        EXPECT_EQ(result["number"].asInt(), cases[i].code);
        EXPECT_FALSE(result["text"].asString().empty());
        ExpectHostEnd(host, 1);
    }
    EXPECT_TRUE(server_->WaitDone(deadline_));
    EXPECT_EQ(server_->ScriptFetches(), 1) << "the extension started its script again";
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserHost,
                         ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& test) { return std::string(BrowserName(test.param)); });

}  // namespace
}  // namespace orv::e2e
