/*
 * Builds the test PKI by running the openssl command line: two self-signed CAs, server and client
 * certificates issued by them, the client key in several encodings and PKCS#12 bundles, and
 * SHA-256 pins of two server keys. WritePki runs its commands in a fixed order, because each leaf
 * needs its own key and its CA's key and certificate already on disk. It then records the pins in
 * pins.txt, so that Paths can rebuild a TestPki from the folder alone. TestPki::Get makes the PKI
 * once per process, either in a shared cache folder guarded by a file lock or in a temporary
 * folder of its own.
 */
#include "support/TestPki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orvtest {

namespace {

// Any nonzero exit throws with the whole command line, so the PKI stops at the first failing step
// instead of going on with files that later read as empty.
void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    if (RunProgram(args).exitCode != 0) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        throw std::runtime_error("test PKI: command failed: " + line);
    }
}

// Unlike WriteFile it makes no parent folders, so the folder must already exist; WritePki creates
// it first.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("test PKI: cannot write " + path);
}

// A P-256 private key in PEM; IssueLeaf expects the key of its leaf to be made beforehand by this
// or by an RSA genpkey.
void EcKey(const std::string& path) {
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

// Writes name.key and a self-signed name.pem valid for three days, marked as a CA by critical
// basicConstraints and keyUsage keyCertSign.
void MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
    EcKey(dir + "/" + name + ".key");
    Openssl({"req", "-x509", "-new", "-key", dir + "/" + name + ".key", "-subj", "/CN=" + cn,
             "-days", "3", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-out", dir + "/" + name + ".pem"});
}

// Precondition: name.key exists. The extensions go through a name.ext file because x509 -req takes
// them only from -extfile; WritePki gives each leaf its own serial, 2 to 6.
void IssueLeaf(const std::string& dir, const std::string& name, const std::string& ca,
               const std::string& cn, const std::string& extensions, int serial) {
    std::string base = dir + "/" + name;
    Openssl({"req", "-new", "-key", base + ".key", "-subj", "/CN=" + cn, "-out", base + ".csr"});
    WriteText(base + ".ext", extensions);
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
             dir + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-days", "3",
             "-extfile", base + ".ext", "-out", base + ".pem"});
}

// Pin of the certificate's public key: the key in PEM, then as DER, then its binary SHA-256, then
// Base64 on one line (-A); 32 digest bytes give 44 Base64 characters, the last one '='.
std::string Pin(const std::string& dir, const std::string& name) {
    std::string base = dir + "/" + name;
    Openssl({"x509", "-in", base + ".pem", "-pubkey", "-noout", "-out", base + ".pub.pem"});
    Openssl(
        {"pkey", "-pubin", "-in", base + ".pub.pem", "-outform", "DER", "-out", base + ".pub.der"});
    Openssl({"dgst", "-sha256", "-binary", "-out", base + ".pub.sha256", base + ".pub.der"});
    Openssl({"base64", "-A", "-in", base + ".pub.sha256", "-out", base + ".pub.b64"});
    // The Base64 file may end with a line break, which is stripped so the pin ends at its last
    // Base64 character.
    std::string b64 = ReadFile(base + ".pub.b64");
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    return "sha256//" + b64;
}

}  // namespace

// The file names of a PKI made in `dir`, with the pins it wrote.
TestPki Paths(const std::string& dir) {
    TestPki pki;
    pki.dir = dir;
    pki.caCert = dir + "/ca.pem";
    pki.caKey = dir + "/ca.key";
    pki.foreignCaCert = dir + "/foreign-ca.pem";
    pki.foreignCaKey = dir + "/foreign-ca.key";
    pki.serverCert = dir + "/server.pem";
    pki.serverKey = dir + "/server.key";
    pki.wrongNameCert = dir + "/wrongname.pem";
    pki.wrongNameKey = dir + "/wrongname.key";
    pki.foreignCert = dir + "/foreign.pem";
    pki.foreignKey = dir + "/foreign.key";
    pki.clientCert = dir + "/client.pem";
    pki.clientKey = dir + "/client.key";
    pki.clientKeyEncrypted = dir + "/client-enc.key";
    pki.clientKeyTraditional = dir + "/client-trad.key";
    pki.clientP12 = dir + "/client.p12";
    pki.clientLegacyP12 = dir + "/client-legacy.p12";
    pki.clientEcCert = dir + "/client-ec.pem";
    pki.clientEcKey = dir + "/client-ec.key";
    pki.clientEcP12 = dir + "/client-ec.p12";
    pki.certsOnlyP12 = dir + "/certs-only.p12";
    // pins.txt holds serverPin, then wrongNamePin, one per line; when it is missing ReadFile gives
    // "" and both pins stay empty.
    std::istringstream pins(ReadFile(dir + "/pins.txt"));
    std::getline(pins, pki.serverPin);
    std::getline(pins, pki.wrongNamePin);
    return pki;
}

TestPki WritePki(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // Shared leaf extensions; each leaf appends its own subjectAltName line.
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string client = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";

    MakeCa(dir, "ca", "ORV Test CA");
    MakeCa(dir, "foreign-ca", "ORV Foreign CA");
    EcKey(dir + "/server.key");
    IssueLeaf(dir, "server", "ca", "127.0.0.1",
              server + "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 2);
    EcKey(dir + "/wrongname.key");
    IssueLeaf(dir, "wrongname", "ca", "wrong.example",
              server + "subjectAltName=DNS:wrong.example\n", 3);
    EcKey(dir + "/foreign.key");
    IssueLeaf(dir, "foreign", "foreign-ca", "127.0.0.1", server + "subjectAltName=IP:127.0.0.1\n",
              4);

    // The client key is RSA, unlike every other leaf, and is re-encoded below: encrypted PKCS#8,
    // encrypted traditional PEM, PKCS#12, legacy PKCS#12 and a bundle without key.
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             dir + "/client.key"});
    IssueLeaf(dir, "client", "ca", "ORV Test Client", client, 5);
    Openssl({"pkey", "-in", dir + "/client.key", "-aes256", "-passout",
             std::string("pass:") + kPassword, "-out", dir + "/client-enc.key"});
    Openssl({"pkey", "-in", dir + "/client.key", "-traditional", "-aes256", "-passout",
             std::string("pass:") + kPassword, "-out", dir + "/client-trad.key"});
    Openssl({"pkcs12", "-export", "-in", dir + "/client.pem", "-inkey", dir + "/client.key",
             "-passout", std::string("pass:") + kPassword, "-out", dir + "/client.p12"});
    Openssl({"pkcs12", "-export", "-legacy", "-in", dir + "/client.pem", "-inkey",
             dir + "/client.key", "-passout", std::string("pass:") + kPassword, "-out",
             dir + "/client-legacy.p12"});
    // -nokeys puts only the client certificate into the bundle.
    Openssl({"pkcs12", "-export", "-nokeys", "-in", dir + "/client.pem", "-passout",
             std::string("pass:") + kPassword, "-out", dir + "/certs-only.p12"});
    EcKey(dir + "/client-ec.key");
    IssueLeaf(dir, "client-ec", "ca", "ORV Test EC Client", client, 6);
    Openssl({"pkcs12", "-export", "-in", dir + "/client-ec.pem", "-inkey", dir + "/client-ec.key",
             "-passout", std::string("pass:") + kPassword, "-out", dir + "/client-ec.p12"});

    // pins.txt does not exist yet here, so the pins are computed and then written, letting a later
    // Paths on this folder read them back.
    TestPki made = Paths(dir);
    made.serverPin = Pin(dir, "server");
    made.wrongNamePin = Pin(dir, "wrongname");
    WriteText(dir + "/pins.txt", made.serverPin + "\n" + made.wrongNamePin + "\n");
    return made;
}
// A function-local static, so the lambda runs once per process even when several threads call Get.
const TestPki& TestPki::Get() {
    static const TestPki pki = [] {
#ifdef ORV_TEST_PKI_CACHE
        // One PKI for all test processes of a build, made under a lock and
        // renewed when it is a day old (the certificates last three days).
        const std::filesystem::path cache = ORV_TEST_PKI_CACHE;
        // The lock file lies beside the cache, not inside it, because the cache is removed and
        // rebuilt while the lock is held.
        std::filesystem::create_directories(cache.parent_path());
        int lock = open((cache.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        // The exclusive flock blocks other test processes until this one has checked or rebuilt
        // the cache; if open or flock fails, control falls through to a private temporary folder.
        if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
            std::error_code error;
            auto marker = cache / "complete";
            // Fresh only if the marker exists and is under 24 hours old; the marker is written
            // last, so a build cut short leaves no marker and the next process rebuilds.
            bool fresh = std::filesystem::exists(marker, error) &&
                         std::filesystem::file_time_type::clock::now() -
                                 std::filesystem::last_write_time(marker, error) <
                             std::chrono::hours(24);
            if (!fresh) {
                std::filesystem::remove_all(cache, error);
                WritePki(cache.string());
                WriteText(marker.string(), "");
            }
            // Paths reads the pins from pins.txt, so a cached PKI needs no openssl run.
            TestPki made = Paths(cache.string());
            // Closing the descriptor releases the flock.
            close(lock);
            return made;
        }
        if (lock >= 0) close(lock);
#endif
        // Removed when the process ends.
        static const TempFolder folder("orv-pki");
        // The folder is static, so its files stay until the process ends.
        return WritePki(folder.Path());
    }();
    return pki;
}

}  // namespace orvtest
