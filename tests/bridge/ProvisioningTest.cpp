/*
 * Exercises provisioning through FunctionCaller::AddLibrary against a local TLS test server.
 * AddLibrary downloads a signed configuration container and verifies it with the key trusted in
 * the temporary machine settings. It then downloads and unpacks the package into the install
 * folder and loads the library. The fixture trusts the shared signing key, Publish routes a
 * container and a package to fixed paths, and Provision builds a new FunctionCaller for each
 * attempt. Failures arrive as HostException codes and messages, and PackageDownloads counts
 * package requests to show when intact installed files let the package be skipped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "bridge/ConfigBuilder.h"
#include "bridge/FunctionCaller.h"
#include "bridge/LibraryConfig.h"
#include "bridge/ProductKey.h"
#include "bridge/ProvisioningFixture.h"
#include "host/HostException.h"
#include "httpclient/HttpClientLib.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/ZipBuilder.h"

using namespace ORVBRENMARHOST_NAMESPACE;
using orvtest::ConfigSpec;
using orvtest::ProvisioningFolders;
using orvtest::ReadFile;
using orvtest::TestSigningKey;
using orvtest::ZipBuilder;
namespace fs = std::filesystem;

namespace {

// Read once during static initialisation from the path the build supplies in
// ORV_PROVISIONED_LIBRARY.
const std::string kLibrary = ReadFile(ORV_PROVISIONED_LIBRARY);
const std::string kHelper = "helper data";

// A release: the main library and a data file in a subfolder, as the
// configuration lists them and as the package carries them.
ConfigSpec Release() {
    ConfigSpec spec;
    // The third field marks the main file; the listed helper name uses a backslash while the
    // package stores it with a slash.
    spec.files = {{"libprov.so", kLibrary, true}, {"data\\helper.txt", kHelper}};
    return spec;
}

ZipBuilder Package() {
    return ZipBuilder()
        .File("libprov.so", kLibrary)
        .Directory("data")
        .File("data/helper.txt", kHelper);
}

class ProvisioningTest : public ::testing::Test {
  protected:
    // The server uses TLS without requiring client certificates; the constructor makes the test CA
    // the HTTP client's default, and the destructor clears it.
    ProvisioningTest()
        : server({.tls = true,
                  .certFile = orvtest::TestPki::Get().serverCert,
                  .keyFile = orvtest::TestPki::Get().serverKey,
                  .clientCaFile = ""}) {
        ORVHttpClientLib::SetDefaultCaFile(orvtest::TestPki::Get().caCert);
        folders.TrustSigningKey(TestSigningKey::Shared());
    }
    ~ProvisioningTest() override { ORVHttpClientLib::SetDefaultCaFile(""); }

    void Publish(const std::vector<char>& container, const std::vector<char>& package) {
        server.Route("/libs/prov/config.sig",
                     {.status = 200,
                      .headers = {},
                      .body = std::string(container.begin(), container.end())});
        server.Route(
            "/libs/prov/package.zip",
            {.status = 200, .headers = {}, .body = std::string(package.begin(), package.end())});
    }
    void Publish(const ConfigSpec& spec, const ZipBuilder& package) {
        Publish(TestSigningKey::Shared().Container(spec.Xml()), package.Build());
    }
    // Provisions with a fresh host state; the failure's code and message, or 0.
    std::pair<int, std::string> Provision(const std::string& name = "Prov") {
        // Replacing the caller drops the previous FunctionCaller and its loaded libraries, so each
        // call acts like a new host process that uses the same folders.
        caller = std::make_unique<FunctionCaller>();
        try {
            caller->AddLibrary(name, server.Url("/libs/prov/config.sig"));
        } catch (const HostException& e) {
            return {e.GetCode(), e.GetMessage()};
        }
        return {0, ""};
    }
    int PackageDownloads() const {
        int n = 0;
        // Each matching request adds one, since the comparison's bool converts to 0 or 1.
        for (const auto& r : server.Requests()) n += r.target == "/libs/prov/package.zip";
        return n;
    }
    // The install folder uses the name ProvTest and version 1.0, not the name Prov passed to
    // AddLibrary.
    std::string Install() const { return folders.InstallFolder("ProvTest", "1.0"); }

    ProvisioningFolders folders;
    orvtest::TestServer server;
    std::unique_ptr<FunctionCaller> caller;
};

TEST_F(ProvisioningTest, InstallsLoadsAndThenTrustsIntactFiles) {
    Publish(Release(), Package());
    ASSERT_EQ(Provision().first, 0);
    EXPECT_EQ(PackageDownloads(), 1);
    EXPECT_EQ(ReadFile(Install() + "data/helper.txt"), kHelper);
    LibraryManager& manager = caller->GetLibraryManager();
    ASSERT_TRUE(manager.IsLoaded("Prov"));
    EXPECT_EQ(manager.GetRecord("Prov")->folder, Install());
    EXPECT_EQ(manager.GetRecord("Prov")->appOk, 0);
    EXPECT_EQ(manager.GetRecord("Prov")->moreData, 7);
    auto answer = reinterpret_cast<int (*)()>(caller->GetFunctionPointer("Prov", "ProvAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // Loaded already: nothing is fetched again in this process.
    const size_t requests = server.Requests().size();
    caller->AddLibrary("Prov", server.Url("/libs/prov/config.sig"));
    // Neither the same name again nor the name ORVBrenmarHost makes any request.
    caller->AddLibrary("ORVBrenmarHost", server.Url("/libs/prov/config.sig"));
    EXPECT_EQ(server.Requests().size(), requests);

    // A later host process finds the files intact: the configuration only.
    ASSERT_EQ(Provision().first, 0);
    EXPECT_EQ(PackageDownloads(), 1);

    // A changed file and a missing file bring the package back.
    std::ofstream(Install() + "data/helper.txt") << "changed";
    ASSERT_EQ(Provision().first, 0);
    EXPECT_EQ(PackageDownloads(), 2);
    EXPECT_EQ(ReadFile(Install() + "data/helper.txt"), kHelper);
    fs::remove(Install() + "libprov.so");
    ASSERT_EQ(Provision().first, 0);
    EXPECT_EQ(PackageDownloads(), 3);
}

TEST_F(ProvisioningTest, FailuresReachThePageWithTheirCodes) {
    const TestSigningKey& key = TestSigningKey::Shared();
    const std::string xml = Release().Xml();
    ConfigSpec listed = Release();
    listed.extensions =
        "<AllowedExtensions Spec=\"list\"><Extension Id=\"someone-else\" "
        "Name=\"X\"/></AllowedExtensions>";
    ConfigSpec noMain = Release();
    noMain.files = {{"libprov.so", kLibrary}};
    ConfigSpec badName = Release();
    badName.version = "../../escape";
    std::vector<char> corrupted = key.Container(xml);
    // Flips the lowest bit of a byte 20 bytes from the end; the case expects code 10032 with the
    // corrupted-signature message.
    corrupted[corrupted.size() - 20] ^= 1;
    struct Case {
        const char* what;
        std::vector<char> config;
        std::vector<char> package;
        int code;
        std::string message;
    } cases[] = {
        {"development key", key.Container(xml, kDevelopmentKeyId), Package().Build(), 10032,
         "AddLibrary: config file signed with Development key."},
        {"unknown key", TestSigningKey::Other().Container(xml), Package().Build(), 10032,
         "AddLibrary: Unknown signature key."},
        {"corrupted signature", corrupted, Package().Build(), 10032,
         "AddLibrary: Corrupted signature of the config."},
        {"not a container",
         {'<', 'x', '/', '>'},
         Package().Build(),
         10031,
         "AddLibrary: Unable to parse the signed config. Reason no: 1"},
        {"signed data not XML", key.Container("not xml"), Package().Build(), 10027,
         "AddLibrary: Unable to parse data from config"},
        {"unsafe version folder", key.Container(badName.Xml()), Package().Build(), 10028,
         "AddLibrary: Unable to parse data from config"},
        {"extension refused", key.Container(listed.Xml()), Package().Build(), 10030,
         "AddLibrary: extension is not allowed. Id: "},
        {"hostile entry", key.Container(xml), Package().File("../../../../escape.so", "x").Build(),
         10039, "AddLibrary: Unable to extract library files"},
        {"symlink entry", key.Container(xml), Package().Symlink("data/link", "/etc").Build(), 10039,
         "AddLibrary: Unable to extract library files"},
        {"package not a ZIP",
         key.Container(xml),
         {'n', 'o'},
         10039,
         "AddLibrary: Unable to extract library files"},
        {"tampered entry", key.Container(xml),
         ZipBuilder().File("libprov.so", kLibrary).File("data/helper.txt", "evil").Build(), 10037,
         "AddLibrary: Invalid library files detected."},
        {"no main file", key.Container(noMain.Xml()), Package().Build(), 10042, ""},
    };
    for (const Case& c : cases) {
        // Each case's ProvisioningFolders points the environment at its own empty folder, so files
        // installed by an earlier case cannot pass the check.
        ProvisioningFolders fresh;
        fresh.TrustSigningKey(key);
        Publish(c.config, c.package);
        auto [code, message] = Provision();
        EXPECT_EQ(code, c.code) << c.what;
        // An empty expected message means only the code is checked, as for the case with no main
        // file.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.what;
        }
        EXPECT_FALSE(caller->GetLibraryManager().IsLoaded("Prov")) << c.what;
        // Checks where the escaping paths in the table could land, above the data root and beside
        // the product folder.
        EXPECT_FALSE(fs::exists(fresh.Root() + "/escape.so")) << c.what;
        EXPECT_FALSE(fs::exists(fresh.DataRoot() + "/Orv BrenmarHost/escape")) << c.what;
    }
}

TEST_F(ProvisioningTest, OversizedConfigurationIsRefusedBeforeAnythingElse) {
    // Both a plain body and a chunked body, each one byte over kMaxConfigSize, must be refused
    // before the package is requested.
    for (bool chunked : {false, true}) {
        server.Route("/libs/prov/config.sig",
                     {.status = 200,
                      .headers = {},
                      .body = std::string(LibraryConfig::kMaxConfigSize + 1, '<'),
                      .chunked = chunked});
        auto [code, message] = Provision();
        EXPECT_EQ(code, 10019) << chunked;
        // The message reports status 105 even though the server answered 200.
        EXPECT_EQ(message, "DownloadFileFromURL(): http status code: 105") << chunked;
        EXPECT_EQ(PackageDownloads(), 0);
    }
}

TEST_F(ProvisioningTest, MissingConfigurationOrPackageIs10019) {
    // No routes are published yet, so the configuration download itself fails.
    auto [code, message] = Provision();
    EXPECT_EQ(code, 10019);
    EXPECT_EQ(message.rfind("DownloadFileFromURL(): http status code: ", 0), 0u) << message;

    server.Route("/libs/prov/config.sig",
                 {.status = 200, .headers = {}, .body = [] {
                      auto c = TestSigningKey::Shared().Container(Release().Xml());
                      return std::string(c.begin(), c.end());
                  }()});
    std::tie(code, message) = Provision();
    EXPECT_EQ(code, 10019);
    // The configuration is valid, but the package route is missing: one package request is made
    // and it fails with the same code.
    EXPECT_EQ(PackageDownloads(), 1);

    // Only http and https reach the HTTP client.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/c.sig", "/etc/passwd"}) {
        try {
            caller->AddLibrary("Other", url);
            ADD_FAILURE() << url;
        } catch (const HostException& e) {
            EXPECT_EQ(e.GetCode(), 10019) << url;
        }
    }
}

}  // namespace
