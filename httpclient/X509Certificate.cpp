/*
 * Holds one certificate value that owns its X509 handle, its serial number and its key holder. The
 * copy constructor and assignment duplicate the handle and the serial through OpenSSL, and build a
 * new key holder from the other value's key through CreateHttpClientKey. Clear, the destructor and
 * the setters free what is held. ReadCertificatePEM parses a certificate from PEM text so that
 * callers can hand it to a value.
 */
#include "httpclient/X509Certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace ORVHttpClientLib {

X509Certificate::X509Certificate(X509* cert, HttpClientKey* key)
    : certificate(cert), keyHolder(key) {}

X509Certificate::X509Certificate(const X509Certificate& other)
    : version(other.version),
      notBefore(other.notBefore),
      notAfter(other.notAfter),
      keyUsage(other.keyUsage),
      der(other.der),
      subjectDer(other.subjectDer),
      issuerDer(other.issuerDer),
      publicKeyDer(other.publicKeyDer),
      subjectAltNames(other.subjectAltNames) {
    // A null handle or serial stays null in the copy. A key holder without a key gives no holder
    // at all.
    certificate = other.certificate ? X509_dup(other.certificate) : nullptr;
    serialNumber = other.serialNumber ? BN_dup(other.serialNumber) : nullptr;
    keyHolder = other.keyHolder && other.keyHolder->GetKey()
                    ? CreateHttpClientKey(other.keyHolder->GetKey())
                    : nullptr;
}

X509Certificate& X509Certificate::operator=(const X509Certificate& other) {
    if (this == &other) return *this;
    // Duplicate first, so that a value assigned from something it owns stays sound.
    X509* cert = other.certificate ? X509_dup(other.certificate) : nullptr;
    BIGNUM* serial = other.serialNumber ? BN_dup(other.serialNumber) : nullptr;
    HttpClientKey* key = other.keyHolder && other.keyHolder->GetKey()
                             ? CreateHttpClientKey(other.keyHolder->GetKey())
                             : nullptr;
    // The old objects are freed only after all the new ones exist, and only then are the pointers
    // replaced.
    X509_free(certificate);
    BN_free(serialNumber);
    delete keyHolder;
    certificate = cert;
    serialNumber = serial;
    keyHolder = key;
    version = other.version;
    notBefore = other.notBefore;
    notAfter = other.notAfter;
    keyUsage = other.keyUsage;
    der = other.der;
    subjectDer = other.subjectDer;
    issuerDer = other.issuerDer;
    publicKeyDer = other.publicKeyDer;
    subjectAltNames = other.subjectAltNames;
    return *this;
}

X509Certificate::~X509Certificate() { Clear(); }

void X509Certificate::Clear() {
    // X509_free and BN_free do nothing for null, so Clear can run on an empty or already cleared
    // value, as the destructor does.
    X509_free(certificate);
    certificate = nullptr;
    delete keyHolder;
    keyHolder = nullptr;
    BN_free(serialNumber);
    serialNumber = nullptr;
    version = 0;
    keyUsage = 0;
    notBefore = 0;
    notAfter = 0;
    der.clear();
    subjectDer.clear();
    issuerDer.clear();
    publicKeyDer.clear();
    subjectAltNames.clear();
}

void X509Certificate::SetCertificate(X509* cert) {
    // Setting the handle already held returns early; freeing it first would leave the value
    // pointing at freed memory.
    if (cert == certificate) return;
    X509_free(certificate);
    certificate = cert;
}

void X509Certificate::SetKeyHolder(HttpClientKey* key) {
    // The same early return keeps the held key holder from being deleted while it is still in use.
    if (key == keyHolder) return;
    delete keyHolder;
    keyHolder = key;
}

X509* ReadCertificatePEM(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    // The empty string is given as the passphrase with no callback, so reading never prompts for
    // one.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, const_cast<char*>(""));
    BIO_free(bio);
    // Errors from a failed parse are cleared from the OpenSSL error queue, so a later, unrelated
    // call does not report them. The returned pointer alone tells whether the parse succeeded.
    ERR_clear_error();
    return cert;
}

}  // namespace ORVHttpClientLib
