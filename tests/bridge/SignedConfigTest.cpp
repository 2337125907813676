/*
 * Tests how SignedConfig parses and verifies a container made of the ORVSIG1 magic, 20 bytes it
 * does not interpret, a 40-character key id, a little-endian 32-bit signature length, the
 * signature and then the data. ParseFile returns 1 for any file it cannot split into these parts.
 * VerifySignature returns 1 for null arguments, 3 for a different key id, 4 for key text that is
 * not base64, 7 for a refused key blob, and 10 for a signature that does not match. ReverseBytes
 * and the product key constants are checked as well.
 */
#include <gtest/gtest.h>

#include "bridge/ProductKey.h"
#include "bridge/SignedConfig.h"
#include "host/TextUtils.h"
#include "support/SigningKey.h"

using namespace ORVBRENMARHOST_NAMESPACE;
using orvtest::Sha1Hex;
using orvtest::TestSigningKey;

namespace {

const std::string kXml = "<ORVBrenmarLibraryConfig Version=\"1\"/>";

std::vector<char> Bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

// 7 + 20 + 40 + 4 = 71 bytes, with the length written least significant byte first; Header(3) ends
// in the bytes 3, 0, 0, 0.
std::string Header(uint32_t signatureLength) {
    std::string out = "ORVSIG1" + std::string(20, '\0') + std::string(40, 'A');
    for (int i = 0; i < 4; ++i) out += static_cast<char>((signatureLength >> (8 * i)) & 0xff);
    return out;
}

TEST(SignedConfig, ParseRefusesWhatIsNoContainer) {
    // 71 + 3 + 4 = 78 bytes, so a cut at 26 lands in the uninterpreted bytes (7 to 26), at 66 in
    // the key id (27 to 66), and at 70 in the length (67 to 70).
    const std::string full = Header(3) + "sig" + "data";
    struct Case {
        const char* what;
        std::string file;
        int reason;
    } cases[] = {
        {"six bytes", "ORVSIG", 1},
        {"magic only", "ORVSIG1", 1},
        {"lower-case magic", "orvsig1" + full.substr(7), 1},
        {"cut in the uninterpreted bytes", full.substr(0, 26), 1},
        {"cut in the key id", full.substr(0, 66), 1},
        {"cut in the length", full.substr(0, 70), 1},
        {"signature longer than the file", Header(100) + "short", 1},
        {"length near 4 GiB", Header(0xFFFFFFFFu) + "x", 1},
        {"empty signature", Header(0) + "data", 0},
        {"empty data", Header(3) + "sig", 0},
        {"well formed", full, 0},
    };
    for (const Case& c : cases) {
        SignedConfig config;
        EXPECT_EQ(config.ParseFile(Bytes(c.file)), c.reason) << c.what;
    }
    SignedConfig config;
    ASSERT_EQ(config.ParseFile(Bytes(full)), 0);
    EXPECT_EQ(std::string(config.GetData(), config.GetDataLength()), "data");
    EXPECT_TRUE(config.IsKeyId(std::string(40, 'A').c_str()));
    EXPECT_FALSE(config.IsKeyId(std::string(40, 'B').c_str()));
    // A shorter id does not match a prefix of the stored one.
    EXPECT_FALSE(config.IsKeyId("AAAA"));
}

TEST(SignedConfig, ReverseBytes) {
    char five[] = {1, 2, 3, 4, 5};
    ReverseBytes(five, 5);
    EXPECT_EQ(std::string(five, 5), std::string("\5\4\3\2\1", 5));
    char four[] = {1, 2, 3, 4};
    ReverseBytes(four, 4);
    EXPECT_EQ(std::string(four, 4), std::string("\4\3\2\1", 4));
    // A null pointer with zero length must not crash.
    ReverseBytes(nullptr, 0);
}

TEST(SignedConfig, VerifiesOnlyAnIntactSignatureOfTheNamedKey) {
    const TestSigningKey& key = TestSigningKey::Shared();
    const std::vector<char> good = key.Container(kXml);
    // The data is the last part of the container, so its start is the size minus the XML length.
    const size_t dataAt = good.size() - kXml.size();
    auto changed = [&](size_t at) {
        std::vector<char> c = good;
        c[at] ^= 0x20;
        return c;
    };
    struct Case {
        const char* what;
        std::vector<char> file;
        std::string keyId;
        std::string publicKey;
        int reason;
    } cases[] = {
        {"intact", good, key.Id(), key.PublicKeyBase64(), 0},
        {"uninterpreted byte changed", changed(10), key.Id(), key.PublicKeyBase64(), 0},
        {"data byte changed", changed(dataAt + 3), key.Id(), key.PublicKeyBase64(), 10},
        {"signature byte changed", changed(80), key.Id(), key.PublicKeyBase64(), 10},
        {"key id changed", changed(30), key.Id(), key.PublicKeyBase64(), 3},
        {"empty signature", TestSigningKey::Assemble(key.Id(), "", kXml), key.Id(),
         key.PublicKeyBase64(), 10},
        {"short signature", TestSigningKey::Assemble(key.Id(), "abc", kXml), key.Id(),
         key.PublicKeyBase64(), 10},
        {"another key's signature", TestSigningKey::Other().Container(kXml, key.Id()), key.Id(),
         key.PublicKeyBase64(), 10},
        {"key text not base64", good, key.Id(), "not*base64", 4},
        {"key text empty", good, key.Id(), "", 4},
        {"key blob damaged", good, key.Id(), "AAAAAAAAAAAA", 7},
    };
    for (const Case& c : cases) {
        SignedConfig config;
        ASSERT_EQ(config.ParseFile(c.file), 0) << c.what;
        EXPECT_EQ(config.VerifySignature(c.keyId.c_str(), c.publicKey.c_str()), c.reason) << c.what;
    }
    SignedConfig config;
    ASSERT_EQ(config.ParseFile(good), 0);
    // A null key id or a null public key gives reason 1 before anything else is checked.
    EXPECT_EQ(config.VerifySignature(nullptr, key.PublicKeyBase64().c_str()), 1);
    EXPECT_EQ(config.VerifySignature(key.Id().c_str(), nullptr), 1);
    EXPECT_EQ(std::string(config.GetData(), config.GetDataLength()), kXml);
}

TEST(ProductKey, ConstantsBelongTogether) {
    // 368 base64 characters decode to 368 / 4 * 3 = 276 bytes.
    EXPECT_EQ(std::string(kProductPublicKey).size(), 368u);
    std::string blob = Base64Decode(kProductPublicKey);
    ASSERT_EQ(blob.size(), 276u);
    EXPECT_EQ(blob.substr(8, 4), "RSA1");
    // The key id constant must be the SHA-1 hex of the decoded key blob.
    EXPECT_EQ(Sha1Hex(blob), kProductKeyId);
    EXPECT_EQ(std::string(kDevelopmentKeyId).size(), 40u);
    EXPECT_NE(std::string(kDevelopmentKeyId), std::string(kProductKeyId));
    // A container that names the product key but was signed with another key fails.
    SignedConfig config;
    ASSERT_EQ(config.ParseFile(TestSigningKey::Shared().Container(kXml, kProductKeyId)), 0);
    EXPECT_TRUE(config.IsKeyId(kProductKeyId));
    // Naming the product key is not enough: the shared test key's signature fails against the
    // product public key with reason 10.
    EXPECT_EQ(config.VerifySignature(kProductKeyId, kProductPublicKey), 10);
}

}  // namespace
