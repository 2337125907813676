// A test PKI made at run time with the openssl command line, in a temporary
// folder that is removed when the process ends. Nothing of it is committed.
//
//   const orvtest::TestPki& pki = orvtest::TestPki::Get();   // made once per process
//   pki.caCert           CA "ORV Test CA" (PEM); pki.foreignCaCert a second, unrelated CA
//   pki.serverCert/Key   127.0.0.1 and localhost, issued by the test CA
//   pki.wrongNameCert/Key  "wrong.example" only, issued by the test CA
//   pki.foreignCert/Key  127.0.0.1, issued by the foreign CA
//   pki.clientCert       client certificate (RSA), issued by the test CA, with keys in
//                        plain PEM, encrypted PKCS#8 PEM, encrypted traditional PEM,
//                        PKCS#12 (AES) and legacy PKCS#12 (RC2); all passwords kPassword
//   pki.clientEcCert     an EC client certificate with its key in PEM and PKCS#12
//   pki.certsOnlyP12     a PKCS#12 holding certificates and no key
//   pki.serverPin        "sha256//..." of the server key, as the openssl command computes it
//
// WritePki(dir) makes the same files in a folder of the caller's choice.
#pragma once

#include <string>
#include <vector>

namespace orvtest {

constexpr char kPassword[] = "secret";

struct TestPki {
    std::string dir;
    std::string caCert, caKey;
    std::string foreignCaCert, foreignCaKey;
    std::string serverCert, serverKey;
    std::string wrongNameCert, wrongNameKey;
    std::string foreignCert, foreignKey;
    std::string clientCert, clientKey, clientKeyEncrypted, clientKeyTraditional;
    std::string clientP12, clientLegacyP12;
    std::string clientEcCert, clientEcKey, clientEcP12;
    std::string certsOnlyP12;
    std::string serverPin, wrongNamePin;

    static const TestPki& Get();
};

// Makes the files in `dir` (created when missing); throws std::runtime_error
// when a command fails.
TestPki WritePki(const std::string& dir);

}  // namespace orvtest
