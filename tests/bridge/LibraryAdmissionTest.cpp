/*
 * Checks library admission rules through the HostException each check throws. It covers which
 * signing key a SignedConfig may carry, whether a caller id reported on the command line agrees
 * with its CallerOrigin and the config, and how return codes are picked. Each table-driven test
 * runs every case with a fresh Logger and turns the call into an Outcome. It then compares code
 * and message, tagging any failure with the case's description. The signature cases must write
 * machine settings before VerifyConfigSignature runs, because the trusted key id and public key
 * come from those settings.
 */
#include <gtest/gtest.h>

#include <optional>

#include "bridge/LibraryAdmission.h"
#include "bridge/LibraryConfig.h"
#include "bridge/ProductKey.h"
#include "bridge/ProvisioningFixture.h"
#include "bridge/SignedConfig.h"
#include "host/HostException.h"
#include "logging/Logger.h"

using namespace ORVBRENMARHOST_NAMESPACE;
using orvtest::ProvisioningFolders;
using orvtest::TestSigningKey;

namespace {

// Result of one guarded call: code 0 and an empty message when nothing was thrown, so an expected
// success is written as {} in the tables.
struct Outcome {
    int code = 0;
    std::string message;
};

template <typename F>
Outcome OutcomeOf(F f) {
    // Only HostException is caught; any other exception escapes and fails the test, and a call
    // that returns normally yields the default Outcome.
    try {
        f();
    } catch (const HostException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {};
}

// Minimal config body shared by all signature cases, so only the container's key and the machine
// settings decide each outcome.
const std::string kXml = "<ORVBrenmarLibraryConfig Version=\"1\"/>";

TEST(LibraryAdmission, SignatureMustComeFromATrustedKey) {
    const TestSigningKey& admin = TestSigningKey::Shared();
    const TestSigningKey& other = TestSigningKey::Other();
    // Machine settings that trust the shared key: its id under ConfigSigningKeyId and its base64
    // public key under ConfigSigningKey.
    const std::vector<std::pair<std::string, std::string>> adminKey = {
        {"ConfigSigningKeyId", admin.Id()}, {"ConfigSigningKey", admin.PublicKeyBase64()}};
    // All three messages come with the same code 10032, so only the message tells a corrupted
    // signature, a development-key signature and an unknown key apart.
    const std::string corrupted = "AddLibrary: Corrupted signature of the config.";
    const std::string development = "AddLibrary: config file signed with Development key.";
    const std::string unknown = "AddLibrary: Unknown signature key.";
    // machine lists the settings written before parsing; container is a signed file whose optional
    // second Container argument puts another key id in it. The development key id is refused even
    // when the settings name it, and an id that does not match the settings' malformed "abc"
    // counts as unknown.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> machine;
        std::vector<char> container;
        Outcome expected;
    } cases[] = {
        {"administrator's key", adminKey, admin.Container(kXml), {}},
        {"administrator's id, another key's signature",
         adminKey,
         other.Container(kXml, admin.Id()),
         {10032, corrupted}},
        {"administrator's key not set", {}, admin.Container(kXml), {10032, unknown}},
        {"product id, not the product's signature",
         adminKey,
         admin.Container(kXml, kProductKeyId),
         {10032, corrupted}},
        {"development key",
         adminKey,
         admin.Container(kXml, kDevelopmentKeyId),
         {10032, development}},
        {"development key trusted in the settings",
         {{"ConfigSigningKeyId", kDevelopmentKeyId}, {"ConfigSigningKey", admin.PublicKeyBase64()}},
         admin.Container(kXml, kDevelopmentKeyId),
         {10032, development}},
        {"malformed key id in the settings",
         {{"ConfigSigningKeyId", "abc"}, {"ConfigSigningKey", admin.PublicKeyBase64()}},
         admin.Container(kXml, "abc" + std::string(37, '0')),
         {10032, unknown}},
        {"settings without the key",
         {{"ConfigSigningKeyId", admin.Id()}},
         admin.Container(kXml),
         {10032, unknown}},
        {"unknown key", adminKey, other.Container(kXml), {10032, unknown}},
    };
    // A fresh ProvisioningFolders per case keeps one case's machine values out of the next; the
    // container must parse to 0 before its signature is judged.
    for (const Case& c : cases) {
        ProvisioningFolders folders;
        folders.SetMachineValues(c.machine);
        SignedConfig config;
        ASSERT_EQ(config.ParseFile(c.container), 0) << c.what;
        Logger logger(L"test");
        Outcome got = OutcomeOf([&] { VerifyConfigSignature(config, logger); });
        EXPECT_EQ(got.code, c.expected.code) << c.what;
        EXPECT_EQ(got.message, c.expected.message) << c.what;
    }
}

// Acceptance needs the reported id to match the origin's id and the config to admit it. The
// BrowserControl origin passes with its own id although the list lacks it, but the same id from an
// extension origin is refused.
TEST(LibraryAdmission, CallingExtensionMustAgreeWithTheCommandLine) {
    LibraryConfig listed;
    listed.allowedExtensions = {{"allowed-ext", "A"}, {"second@ext", "B"}};
    LibraryConfig everyone;
    everyone.allowAllExtensions = true;
    const CallerOrigin chrome{CallerOrigin::ChromeExtension, "allowed-ext", ""};
    const CallerOrigin firefox{CallerOrigin::FirefoxExtension, "second@ext",
                               "/usr/lib/mozilla/m.json"};
    const CallerOrigin control{CallerOrigin::BrowserControl, "ORVBrenmarActiveX", ""};
    const CallerOrigin chromeNamedLikeControl{CallerOrigin::ChromeExtension, "ORVBrenmarActiveX",
                                              ""};
    // Default origin: any non-empty reported id with it is refused, even when the config allows
    // all extensions.
    const CallerOrigin none{};
    struct Case {
        const char* what;
        const LibraryConfig* config;
        std::string reported;
        CallerOrigin origin;
        bool allowed;
    } cases[] = {
        {"listed and agreeing", &listed, "allowed-ext", chrome, true},
        {"firefox listed and agreeing", &listed, "second@ext", firefox, true},
        {"listed but another caller", &listed, "second@ext", chrome, false},
        {"all allowed, but the id disagrees", &everyone, "someone", chrome, false},
        {"all allowed and agreeing", &everyone, "allowed-ext", chrome, true},
        {"not listed", &listed, "stranger",
         CallerOrigin{CallerOrigin::ChromeExtension, "stranger", ""}, false},
        {"reported without an origin", &everyone, "allowed-ext", none, false},
        {"nothing reported, all allowed", &everyone, "", chrome, true},
        {"nothing reported, list", &listed, "", chrome, false},
        {"browser control started the host", &listed, "ORVBrenmarActiveX", control, true},
        {"control id from a browser", &listed, "ORVBrenmarActiveX", chromeNamedLikeControl, false},
        {"control id, no origin", &everyone, "ORVBrenmarActiveX", none, false},
    };
    // With an empty reported id the config alone decides: allowed under allowAllExtensions,
    // refused with a list.
    for (const Case& c : cases) {
        Logger logger(L"test");
        Outcome got =
            OutcomeOf([&] { CheckCallingExtension(*c.config, c.reported, c.origin, logger); });
        if (c.allowed) {
            EXPECT_EQ(got.code, 0) << c.what;
        } else {
            // Every refusal carries 10030 and echoes the reported id after "Id: ", even when that
            // id is empty.
            EXPECT_EQ(got.code, 10030) << c.what;
            EXPECT_EQ(got.message, "AddLibrary: extension is not allowed. Id: " + c.reported)
                << c.what;
        }
    }
}

// With no return values the defaults 0 and -1 replace the caller's 7s. Unknown types are ignored,
// and a later APP_OK overrides an earlier one: 1 then 2 gives 2.
TEST(LibraryAdmission, ReturnCodesTakeTheLastEntryOfEachType) {
    LibraryConfig config;
    int appOk = 7, moreData = 7;
    GetReturnCodes(config, appOk, moreData);
    EXPECT_EQ(appOk, 0);
    EXPECT_EQ(moreData, -1);
    config.returnValues = {{"APP_OK", 1}, {"MORE_DATA", 5}, {"OTHER", 9}, {"APP_OK", 2}};
    GetReturnCodes(config, appOk, moreData);
    EXPECT_EQ(appOk, 2);
    EXPECT_EQ(moreData, 5);
}

}  // namespace
