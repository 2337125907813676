// The signed container a library configuration arrives in, through the
// admission a downloaded configuration gets: any bytes either parse into
// parts that lie inside the file or are refused, only a signature made with
// a trusted key verifies, and only a verified container has its XML read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridge/LibraryAdmission.h"
#include "bridge/LibraryConfig.h"
#include "bridge/ProductKey.h"
#include "bridge/ProvisioningFixture.h"
#include "bridge/SignedConfig.h"
#include "fuzz/FuzzSupport.h"
#include "host/HostErrors.h"
#include "host/HostException.h"
#include "logging/Logger.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// The public half of a key made for the seeds of this target (the private
// half was thrown away): corpus/signed_config/valid-* are signed with it, so
// mutations start next to a signature that verifies.
const char kSeedKeyId[] = "21972A43E7C5E2990D8A64A3FBDE9CDAB8B6970C";
const char kSeedPublicKey[] =
    "BgIAAACkAABSU0ExAAgAAAEAAQDBC+16hoBZOPC98Ga6cNmFXqadzLVTutaJn2NXe73r1Yh6EOxDv/mrmIMn3A7BiiT9"
    "ycCugtbroED7ExGEdkFEOnDa7i56+DdjVIbtZjUoR0GSY4cWBFEtALak0FBFfMrq7nukFgXpF8RCiuUT0ZgUZ8fW6qfN"
    "wm/Da5YJcv1c5RoCNrLnpK6FRSEgbfXgtq6o1LcVwJTsnQ3zjmEFpv2xKs25umX44VhKRRMZEWLxAb2ZgHyKQXvSPNfb"
    "j+9YIuynpbfdXVzs4ZL3VtrezOoqvz6awHRyQ6+k0xNjl5GO3ZW1v+ZOwNbuKX+/KZIN7f4SD349P7DtG75kI0XhNKu1";

// The admission a configuration passes before its XML is read, and the
// reading: true when the container was let in.
bool Admit(SignedConfig& signedConfig) {
    Logger logger(L"Fuzz");
    try {
        VerifyConfigSignature(signedConfig, logger);
    } catch (const HostException& e) {
        if (e.GetCode() != kHostConfigSignature)
            orv::fuzz::Fail("a refused signature with another code");
        return false;
    }
    LibraryConfig config;
    config.SetData(signedConfig.GetData(), signedConfig.GetDataLength());
    if (config.ParseConfig() != 0) return true;
    CallerOrigin origin;
    origin.kind = CallerOrigin::ChromeExtension;
    origin.extensionId = "ext-a";
    try {
        CheckCallingExtension(config, origin.extensionId, origin, logger);
    } catch (const HostException& e) {
        if (e.GetCode() != kHostExtensionId) orv::fuzz::Fail("a refused caller with another code");
    }
    int appOk, moreData;
    GetReturnCodes(config, appOk, moreData);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    // The seeds' key is trusted as the administrator's, as on a machine
    // that names its own signing key.
    static const orvtest::ProvisioningFolders folders;
    folders.SetMachineValues(
        {{"ConfigSigningKeyId", kSeedKeyId}, {"ConfigSigningKey", kSeedPublicKey}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::vector<char> file(bytes, bytes + size);
    SignedConfig config;
    int reason = config.ParseFile(file);
    if (reason != 0) {
        if (reason != 1) orv::fuzz::Fail("a file in memory is refused for want of memory");
        return 0;
    }
    if (size < SignedConfig::kHeaderSize) orv::fuzz::Fail("a file shorter than the header parsed");
    uint32_t s = 0;
    std::memcpy(&s, bytes + 67, 4);
    if (uint64_t(SignedConfig::kHeaderSize) + s + config.GetDataLength() != size)
        orv::fuzz::Fail("signature and data do not add up to the file");
    if (config.GetDataLength() > 0 &&
        std::memcmp(config.GetData(), bytes + SignedConfig::kHeaderSize + s,
                    config.GetDataLength()) != 0)
        orv::fuzz::Fail("data differs from the file's tail");

    const bool seedKey = config.IsKeyId(kSeedKeyId);
    if (seedKey != (std::memcmp(bytes + 27, kSeedKeyId, SignedConfig::kKeyIdSize) == 0))
        orv::fuzz::Fail("key identifier comparison");
    int seedReason = config.VerifySignature(kSeedKeyId, kSeedPublicKey);
    if (!seedKey && seedReason != 3)
        orv::fuzz::Fail("another key's container was not refused with 3");
    if (seedKey && seedReason != 0 && seedReason != 10)
        orv::fuzz::Fail("unexpected verification reason");
    int productReason = config.VerifySignature(kProductKeyId, kProductPublicKey);
    if (productReason == 0 && seedReason == 0)
        orv::fuzz::Fail("one signature verified under two keys");
    if (config.VerifySignature(nullptr, kProductPublicKey) != 1) orv::fuzz::Fail("missing key id");
    if (Admit(config) != (seedReason == 0 || productReason == 0))
        orv::fuzz::Fail("admission disagrees with the signature");
    return 0;
}
