// Sha1Hash over OpenSSL's EVP digests. The shared context is the fetched
// SHA-1 implementation: init() fetches it, close() releases it.
#include "upgrade/Sha1Hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <new>

#include "upgrade/NativePath.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeLog.h"

namespace {

// Shared by every Sha1Hash: null until init() succeeds and again after close(), and while it is
// null calcFromFile returns kUpgrHashObject.
EVP_MD* g_sha1 = nullptr;

constexpr size_t kReadBlock = 64 * 1024;

// Only digits and upper-case A–F pass; LoadDigest folds lower case first, so both cases are
// accepted.
bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'); }

// Serves both std::string and std::wstring. The length is checked before anything is cleared, so a
// wrong length leaves the old value, while a bad character empties it. For example, a 39-character
// text returns kUpgrDigestLength and keeps the value.
template <typename Text>
int LoadDigest(const Text& text, std::string& value) {
    if (text.size() != 40) {
        UpgradeLog(kUpgradeLogError, L"Neplatná délka SHA-1 hashe. (%d znakù, správnì 40).",
                   static_cast<int>(text.size()));
        return kUpgrDigestLength;
    }
    value.clear();
    value.reserve(40);
    for (auto c : text) {
        // Going through the unsigned type keeps a byte above 0x7F positive: byte 0xE9 becomes
        // L'\xE9' and is refused as a non-hex digit, not sign-extended.
        wchar_t wide = static_cast<wchar_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
        // 'a' (0x61) minus 32 is 'A' (0x41). The result is stored upper-case, so "ab…" and "AB…"
        // load to equal values.
        wchar_t upper = (wide >= L'a' && wide <= L'f') ? static_cast<wchar_t>(wide - 32) : wide;
        if (!IsHexDigit(upper)) {
            UpgradeLog(kUpgradeLogError, L"Neplatný znak v naèítaném SHA-1 hashi. (\"%lc\")",
                       static_cast<wint_t>(wide));
            value.clear();
            return kUpgrDigestCharacter;
        }
        value.push_back(static_cast<char>(upper));
    }
    return kUpgrOk;
}

}  // namespace

Sha1Hash::Sha1Hash() = default;

// Only the text is copied; the digest implementation is the global one.
Sha1Hash::Sha1Hash(const Sha1Hash& other) : value(other.value) {}

Sha1Hash::~Sha1Hash() { value.clear(); }

Sha1Hash Sha1Hash::operator=(const Sha1Hash& other) {
    value = other.value;
    return *this;
}

bool Sha1Hash::operator==(const Sha1Hash& other) const { return value == other.value; }

bool Sha1Hash::operator!=(const Sha1Hash& other) const { return value != other.value; }

std::string Sha1Hash::print() const { return value; }

int Sha1Hash::loadFromString(std::string text) { return LoadDigest(text, value); }

int Sha1Hash::loadFromWString(std::wstring text) { return LoadDigest(text, value); }

int Sha1Hash::calcFromFile(const wchar_t* path) {
    // A null path is refused before a std::wstring is built from it.
    if (!path) return kUpgrNullArgument;
    return calcFromFile(std::wstring(path));
}

int Sha1Hash::calcFromFile(std::wstring path) {
    std::string native = NativePath(path);
    // Non-blocking, so a FIFO planted where a file is expected cannot hang
    // the update; only regular files are hashed.
    int fd = native.empty() ? -1 : open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // A directory, FIFO or device, or a failed fstat, is closed and turned into an open failure
    // with EINVAL, so the log still shows a code.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        UpgradeLog(kUpgradeLogError, L"Nepodaøilo se otevøít soubor \"%ls\". LastError = %d",
                   path.c_str(), errno);
        return kUpgrHashOpen;
    }
    // A block of its own for each file: a thread-local one would be zeroed
    // at the start of every thread of the process.
    const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadBlock]);
    unsigned char* const block = buffer.get();
    // No context is made without the fetched SHA-1 and a block. A null ctx reaches
    // EVP_MD_CTX_free, which accepts null.
    EVP_MD_CTX* ctx = g_sha1 && block ? EVP_MD_CTX_new() : nullptr;
    if (!ctx || EVP_DigestInit_ex2(ctx, g_sha1, nullptr) != 1) {
        UpgradeLog(kUpgradeLogError, L"Nepodaøilo se vytvoøit hash");
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        return kUpgrHashObject;
    }
    for (;;) {
        ssize_t n = read(fd, block, kReadBlock);
        // An interrupted read is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            UpgradeLog(kUpgradeLogError, L"Nastala chyba pøi ètení souboru \"%ls\".", path.c_str());
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            return kUpgrHashRead;
        }
        // End of file. An empty file gives the digest of no data.
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx, block, static_cast<size_t>(n)) != 1) {
            UpgradeLog(kUpgradeLogError, L"Vyskytla se chyba pøi hashování souboru \"%ls\".",
                       path.c_str());
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            return kUpgrHashData;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    int ok = EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    // SHA-1 yields 20 bytes, so any other size counts as a failure. value is untouched on every
    // failure path.
    if (ok != 1 || size != 20) {
        UpgradeLog(kUpgradeLogError, L"Nepodaøilo se získat hash souboru \"%ls\".", path.c_str());
        return kUpgrHashValue;
    }
    // Each byte becomes two upper-case digits, high nibble first: 0x3C gives "3C". 20 bytes give
    // 40 characters, the same form LoadDigest stores, so computed and loaded digests compare
    // equal.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0F]);
    }
    // The only place a computed digest replaces value.
    value = text;
    return kUpgrOk;
}

// Repeated calls keep the fetched implementation and return kUpgrOk.
int Sha1Hash::init() {
    // Fetched once per session: replacing it would free what a hash in
    // progress may still use.
    if (g_sha1) return kUpgrOk;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!md) {
        UpgradeLog(kUpgradeLogError, L"Nepodaøilo se získat kontext CAPI.");
        return kUpgrCryptoContext;
    }
    EVP_MD_free(g_sha1);
    g_sha1 = md;
    return kUpgrOk;
}

// After this, calcFromFile fails with kUpgrHashObject until init() runs again. A second call does
// nothing.
int Sha1Hash::close() {
    if (!g_sha1) return kUpgrOk;
    EVP_MD_free(g_sha1);
    g_sha1 = nullptr;
    return kUpgrOk;
}
