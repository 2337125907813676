// Client keys (PEM and PKCS#12, with and without passwords), certificate
// values, the certificate iterator and public-key pins, over the test PKI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "TestHelpers.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientKey.h"
#include "httpclient/ORVIterator.h"
#include "httpclient/PublicKeyPin.h"
#include "httpclient/X509Certificate.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

using namespace ORVHttpClientLib;
using orvtest::CertificateFrom;
using orvtest::CodeOf;

namespace {

// Every test here takes its key files, certificates and expected pins from the one shared test PKI
// returned by TestPki::Get.
const orvtest::TestPki& Pki() { return orvtest::TestPki::Get(); }

std::string Read(const std::string& path) { return orvtest::ReadFile(path); }

// Selects which loader a table case calls: LoadPEM with the text, or LoadPKCS12 with the raw bytes
// and their size.
enum Format { Pem, Pkcs12 };

// True when the wrong password decrypts the key's bytes to something with
// valid padding, so that only the key decoder can notice the mistake.
bool DecryptsWithValidPadding(const std::string& pemText, const std::string& password) {
    // The memory BIO reads pemText in place, so the text must outlive it; the deleter frees the
    // BIO on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Only the first PEM block is examined; text without one returns false before anything has
    // been allocated.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
    bool padded = false;
    // A PKCS#8 encrypted key carries its cipher inside the DER as an X509_SIG (algorithm plus
    // encrypted octets); any other block is treated as a traditional PEM key whose cipher is named
    // in its headers.
    if (std::string(name) == "ENCRYPTED PRIVATE KEY") {
        const unsigned char* p = data;
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, length);
        const X509_ALGOR* algorithm = nullptr;
        const ASN1_OCTET_STRING* bytes = nullptr;
        X509_SIG_get0(sig, &algorithm, &bytes);
        unsigned char* plain = nullptr;
        int plainLength = 0;
        // The 0 asks for decryption; a non-null result means the final block's padding checked
        // out, whether or not the password was the right one.
        padded = PKCS12_pbe_crypt_ex(algorithm, password.c_str(), static_cast<int>(password.size()),
                                     ASN1_STRING_get0_data(bytes), ASN1_STRING_length(bytes),
                                     &plain, &plainLength, 0, nullptr, nullptr) != nullptr;
        OPENSSL_free(plain);
        X509_SIG_free(sig);
    } else {
        EVP_CIPHER_INFO cipher;
        // PEM_get_EVP_CIPHER_INFO reads the cipher and IV from the Proc-Type and DEK-Info headers,
        // then PEM_do_header decrypts data in place, asking the callback below for the password.
        padded = PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
                 PEM_do_header(
                     &cipher, data, &length,
                     [](char* buf, int size, int, void* u) {
                         // Copies at most size bytes of the candidate, with no terminator, and
                         // returns the count, so a password longer than OpenSSL's buffer is cut to
                         // its size.
                         std::string* given = static_cast<std::string*>(u);
                         int n = std::min(size, static_cast<int>(given->size()));
                         std::memcpy(buf, given->data(), n);
                         return n;
                     },
                     const_cast<std::string*>(&password)) == 1;
    }
    // Frees what PEM_read_bio allocated, on both the PKCS#8 and the traditional path.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Empties the thread's OpenSSL error queue so that failed decryptions here leave no errors
    // behind for the loader under test.
    ERR_clear_error();
    return padded;
}

}  // namespace

// Each case loads one file into a fresh holder and checks the thrown code; in this table 0 loads,
// 128 goes with a wrong or missing password, 127 with a non-ASCII one, 112 with a key of the other
// kind or no key at all, and 126 with PEM text given as PKCS#12.
TEST(HttpClientKeyTest, LoadingTable) {
    struct Case {
        const char* what;
        std::string file;
        Format format;
        const wchar_t* password;
        // Chooses an HttpClientKeyEC holder instead of HttpClientKeyRSA, and with it the pair kind
        // expected after a successful load.
        bool ec;
        int code;  // 0: loads
    } cases[] = {
        {"plain PEM, no password", Pki().clientKey, Pem, nullptr, false, 0},
        {"plain PEM, a password it does not need", Pki().clientKey, Pem, L"secret", false, 0},
        {"PKCS#8 PEM, right password", Pki().clientKeyEncrypted, Pem, L"secret", false, 0},
        {"PKCS#8 PEM, wrong password", Pki().clientKeyEncrypted, Pem, L"wrong", false, 128},
        {"PKCS#8 PEM, missing password", Pki().clientKeyEncrypted, Pem, nullptr, false, 128},
        {"PKCS#8 PEM, non-ASCII password", Pki().clientKeyEncrypted, Pem, L"s\u00e9cret", false,
         127},
        {"traditional PEM, right password", Pki().clientKeyTraditional, Pem, L"secret", false, 0},
        {"traditional PEM, wrong password", Pki().clientKeyTraditional, Pem, L"wrong", false, 128},
        {"EC PEM into an RSA holder", Pki().clientEcKey, Pem, nullptr, false, 112},
        {"EC PEM", Pki().clientEcKey, Pem, nullptr, true, 0},
        {"RSA PEM into an EC holder", Pki().clientKey, Pem, nullptr, true, 112},
        {"certificate, not a key", Pki().clientCert, Pem, nullptr, false, 112},
        {"PKCS#12, right password", Pki().clientP12, Pkcs12, L"secret", false, 0},
        {"PKCS#12, wrong password", Pki().clientP12, Pkcs12, L"wrong", false, 128},
        {"PKCS#12, missing password", Pki().clientP12, Pkcs12, nullptr, false, 128},
        {"PKCS#12, non-ASCII password", Pki().clientP12, Pkcs12, L"\u0161ifra", false, 127},
        {"legacy RC2 PKCS#12, right password", Pki().clientLegacyP12, Pkcs12, L"secret", false, 0},
        {"legacy RC2 PKCS#12, wrong password", Pki().clientLegacyP12, Pkcs12, L"wrong", false, 128},
        {"EC PKCS#12", Pki().clientEcP12, Pkcs12, L"secret", true, 0},
        {"EC PKCS#12 into an RSA holder", Pki().clientEcP12, Pkcs12, L"secret", false, 112},
        {"PKCS#12 with certificates only", Pki().certsOnlyP12, Pkcs12, L"secret", false, 112},
        {"PEM text as PKCS#12", Pki().clientKey, Pkcs12, nullptr, false, 126},
    };
    for (const Case& c : cases) {
        std::string data = Read(c.file);
        // A new holder per case, so a failed load cannot be hidden by a key left over from an
        // earlier case.
        std::unique_ptr<HttpClientKey> holder(
            c.ec ? static_cast<HttpClientKey*>(new HttpClientKeyEC) : new HttpClientKeyRSA);
        int code = CodeOf([&] {
            // PEM goes in as NUL-terminated text; PKCS#12 as bytes with an explicit length, since
            // DER may hold zero bytes.
            if (c.format == Pem)
                holder->LoadPEM(data.c_str(), c.password);
            else
                holder->LoadPKCS12(reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), c.password);
        });
        EXPECT_EQ(code, c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(holder->GetKeyKind(), c.ec ? KeyKindEcPair : KeyKindRsaPair) << c.what;
        } else {
            EXPECT_EQ(holder->GetKey(), nullptr)
                << c.what << ": a failed load leaves the holder empty";
        }
    }
}

// Searches the candidates wrong0, wrong1 and so on, up to 20000, for one whose decryption ends in
// valid padding, then requires the loader to report 128 anyway: passing the padding check alone
// must not count as the right password.
TEST(HttpClientKeyTest, WrongPasswordThatPassesThePaddingIsStillAWrongPassword) {
    for (const std::string& file : {Pki().clientKeyTraditional, Pki().clientKeyEncrypted}) {
        std::string pem = Read(file);
        std::string password;
        for (int i = 0; i < 20000 && password.empty(); ++i) {
            std::string candidate = "wrong" + std::to_string(i);
            if (DecryptsWithValidPadding(pem, candidate)) password = candidate;
        }
        ASSERT_FALSE(password.empty()) << file;
        // Widening byte by byte is exact here because every candidate is ASCII.
        std::wstring wide(password.begin(), password.end());
        HttpClientKeyRSA holder;
        EXPECT_EQ(CodeOf([&] { holder.LoadPEM(pem.c_str(), wide.c_str()); }), 128)
            << file << " " << password;
        EXPECT_EQ(holder.GetKey(), nullptr);
    }
}

// Each bad argument must throw HttpClientException with code 102 and exactly the given message; an
// action that returns normally is recorded as a failure.
TEST(HttpClientKeyTest, ArgumentChecks) {
    HttpClientKeyRSA holder;
    struct Case {
        std::function<void()> action;
        const wchar_t* message;
    } cases[] = {
        {[&] { holder.LoadPEM(nullptr, nullptr); }, L"HttpClientKey - pszKey=NULL"},
        {[&] { holder.LoadPEM("", nullptr); }, L"HttpClientKey - nKeyLength=0"},
        {[&] { holder.LoadPKCS12(nullptr, 4, nullptr); }, L"HttpClientKey - pData=NULL"},
        {[&] { holder.LoadPKCS12(reinterpret_cast<const unsigned char*>("x"), 0, nullptr); },
         L"HttpClientKey - nSize<=0"},
    };
    for (const Case& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << "no exception";
        } catch (const HttpClientException& e) {
            EXPECT_EQ(e.GetCode(), 102);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

TEST(HttpClientKeyTest, NeverReadsStandardInputForAPassword) {
    // stdin is a pipe holding bytes: a prompting OpenSSL would read them.
    int saved = dup(0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Seven bytes wait in the pipe; a loader that prompted for a password would consume them.
    ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    std::string pem = Read(Pki().clientKeyEncrypted);
    std::string traditional = Read(Pki().clientKeyTraditional);
    std::string p12 = Read(Pki().clientP12);
    HttpClientKeyRSA holder;
    // With no password, each encrypted form (PKCS#8, traditional, PKCS#12) must fail with 128
    // rather than fall back to a prompt.
    EXPECT_EQ(CodeOf([&] { holder.LoadPEM(pem.c_str(), nullptr); }), 128);
    EXPECT_EQ(CodeOf([&] { holder.LoadPEM(traditional.c_str(), nullptr); }), 128);
    EXPECT_EQ(CodeOf([&] {
                  holder.LoadPKCS12(reinterpret_cast<const unsigned char*>(p12.data()),
                                    static_cast<int>(p12.size()), nullptr);
              }),
              128);
    // Non-blocking so that, had the bytes been consumed, read returns at once instead of waiting
    // on a pipe whose write end is still open.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char left[16] = {};
    // All seven bytes still present shows that none of the three loads read standard input.
    EXPECT_EQ(read(fds[0], left, sizeof left), 7);
    EXPECT_STREQ(left, "secret\n");
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

// CreateHttpClientKey wraps the same EVP_PKEY in a holder of the matching subclass; freeing the
// first holder must leave the key usable through the second.
TEST(HttpClientKeyTest, HoldersShareTheKeyByReference) {
    HttpClientKeyEC holder;
    holder.LoadPEM(Read(Pki().clientEcKey).c_str(), nullptr);
    std::unique_ptr<HttpClientKey> other(CreateHttpClientKey(holder.GetKey()));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(dynamic_cast<HttpClientKeyEC*>(other.get()), nullptr);
    EXPECT_EQ(other->GetKey(), holder.GetKey());
    holder.Free();
    EXPECT_EQ(other->GetKeyKind(), KeyKindEcPair);  // still alive through its own reference
    EXPECT_EQ(CreateHttpClientKey(nullptr), nullptr);
    // An EC key handed to the RSA holder's constructor is not taken: that holder stays empty with
    // kind None.
    HttpClientKeyRSA wrongType(other->GetKey());
    EXPECT_EQ(wrongType.GetKey(), nullptr);
    EXPECT_EQ(wrongType.GetKeyKind(), KeyKindNone);
}

// A key taken from a certificate has only its public half, so the holder reports RsaPublic instead
// of RsaPair.
TEST(HttpClientKeyTest, PublicOnlyKeyKind) {
    X509Certificate cert = CertificateFrom(Pki().clientCert);
    EVP_PKEY* pub = X509_get0_pubkey(cert.GetCertificate());
    HttpClientKeyRSA holder(pub);
    EXPECT_EQ(holder.GetKeyKind(), KeyKindRsaPublic);
}

// A copy duplicates the X509 (a different pointer with equal content) and the holder object, while
// both holders point at one EVP_PKEY.
TEST(X509CertificateTest, CopiesOwnDuplicatesAndShareKeys) {
    X509Certificate original = CertificateFrom(Pki().clientEcCert);
    auto* key = new HttpClientKeyEC;
    key->LoadPEM(Read(Pki().clientEcKey).c_str(), nullptr);
    original.SetKeyHolder(key);
    // These fields are set by hand so the test can check that the copy carries each of them: the
    // serial by BN_cmp, the names and notAfter by value.
    original.serialNumber = BN_new();
    BN_set_word(original.serialNumber, 6);
    original.subjectAltNames = {"a", "b"};
    original.notAfter = 99;

    X509Certificate copy(original);
    EXPECT_NE(copy.GetCertificate(), original.GetCertificate());
    EXPECT_EQ(X509_cmp(copy.GetCertificate(), original.GetCertificate()), 0);
    ASSERT_NE(dynamic_cast<HttpClientKeyEC*>(copy.GetKeyHolder()), nullptr);
    EXPECT_NE(copy.GetKeyHolder(), original.GetKeyHolder());
    EXPECT_EQ(copy.GetKeyHolder()->GetKey(), original.GetKeyHolder()->GetKey());
    EXPECT_EQ(BN_cmp(copy.serialNumber, original.serialNumber), 0);
    EXPECT_EQ(copy.subjectAltNames, original.subjectAltNames);
    EXPECT_EQ(copy.notAfter, 99);

    X509Certificate assigned;
    assigned = original;
    EXPECT_EQ(X509_cmp(assigned.GetCertificate(), original.GetCertificate()), 0);
    X509* before = assigned.GetCertificate();
    // Self-assignment through a reference must keep the same X509 pointer rather than free it and
    // copy it again.
    X509Certificate& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.GetCertificate(), before);
    // Clear empties the certificate, the key holder and the list of alternative names.
    assigned.Clear();
    EXPECT_EQ(assigned.GetCertificate(), nullptr);
    EXPECT_EQ(assigned.GetKeyHolder(), nullptr);
    EXPECT_TRUE(assigned.subjectAltNames.empty());
}

// The iterator walks both entries in order, throws StdLibException past the end, and after Reset
// yields the first entry again; ElementAt throws for an index equal to the size.
TEST(CertificateIteratorTest, WalksAndResets) {
    std::vector<X509Certificate> list;
    list.push_back(CertificateFrom(Pki().caCert));
    list.push_back(CertificateFrom(Pki().serverCert));
    orvstd::ORVVectorIterator<X509Certificate> it(&list);
    int seen = 0;
    while (it.HasNext()) {
        EXPECT_NE(it.Next().GetCertificate(), nullptr);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    EXPECT_THROW(it.Next(), orvstd::StdLibException);
    it.Reset();
    EXPECT_EQ(X509_cmp(it.Next().GetCertificate(), list[0].GetCertificate()), 0);
    EXPECT_THROW(orvstd::ElementAt(list, 2), orvstd::StdLibException);
}

TEST(PublicKeyPinTest, PinsMatchTheOpensslCommandLine) {
    std::vector<X509Certificate> pinned;
    pinned.push_back(CertificateFrom(Pki().serverCert));
    EXPECT_EQ(BuildPinnedPublicKeys(pinned), Pki().serverPin);
    pinned.push_back(CertificateFrom(Pki().wrongNameCert));
    std::string both = BuildPinnedPublicKeys(pinned);
    EXPECT_EQ(both, Pki().serverPin + ";" + Pki().wrongNamePin);
    // Each pin is 8 characters followed by 44 of base64 for a 32-byte SHA-256 digest (ceil(32/3)*4
    // = 44), and the two are joined by one ';': 2*52+1 = 105.
    EXPECT_EQ(both.size(), 2 * (8 + 44) + 1);
    // An empty list builds an empty pin string rather than failing.
    EXPECT_EQ(BuildPinnedPublicKeys({}), "");
}

TEST(PublicKeyPinTest, ValueWithoutCertificateFails) {
    // One default-constructed X509Certificate holds no certificate, so building its pin throws
    // code 102.
    std::vector<X509Certificate> pinned(1);
    EXPECT_EQ(CodeOf([&] { BuildPinnedPublicKeys(pinned); }), 102);
}

TEST(PublicKeyPinTest, Sha256OfKnownText) {
    // CryptHash gives the 32-byte SHA-256 of its input; only the first and last bytes of the
    // digest of "abc" are compared.
    std::vector<unsigned char> digest = CryptHash(reinterpret_cast<const unsigned char*>("abc"), 3);
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    EXPECT_EQ(GetPublicKeyPin({}).size(), 8u + 44u);  // the digest of nothing still pins
}
