#include "httpclient/CurlHttpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "httpclient/ORVIterator.h"
#include "httpclient/PublicKeyPin.h"
#include "httpclient/SystemProxy.h"
#include "httpclient/TextBuffer.h"
#include "httpclient/TextConvert.h"
#include "platform/NetAddress.h"

namespace ORVHttpClientLib {

namespace {

// Less than one byte a second for this long ends a transfer as a time-out.
constexpr long kLowSpeedTime = 60;
constexpr int kMaxRedirects = 20;

struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// libcurl's global set-up, once, before the first transfer of any thread.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::wstring BodyText(const std::vector<unsigned char>& body) {
    return ToWideText(std::string(body.begin(), body.end()));
}

}  // namespace

size_t CurlWriteCallback(const char* data, size_t size, size_t count,
                         std::vector<unsigned char>* target) {
    // No exception may cross libcurl: a failure ends the transfer instead.
    try {
        if (!target) return 0;
        size_t bytes = size * count;
        target->insert(target->end(), data, data + bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

namespace {
// The body's target: a body that grows past the limit ends the transfer
// before it can take the host's memory.
struct BodySink {
    std::vector<unsigned char>* body;
    std::size_t limit;  // 0: none
    bool exceeded = false;
    std::vector<char>* chars = nullptr;  // the caller's buffer, instead of body
    CURL* curl = nullptr;                // set: room for an announced length is taken at once

    std::size_t Size() const { return chars ? chars->size() : body->size(); }
};

// One allocation for a body of announced length keeps a large download from
// being held up to three times while the buffer grows.
template <typename Buffer>
void ReserveAnnounced(CURL* curl, std::size_t limit, Buffer& buffer) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        announced <= 0)
        return;
    unsigned long long wanted = static_cast<unsigned long long>(announced);
    if (limit != 0 && wanted > limit) return;
    buffer.reserve(static_cast<std::size_t>(wanted));
}

size_t BodyThunk(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    size_t bytes = size * count;
    if (sink->limit != 0) {
        if (bytes > sink->limit || sink->Size() > sink->limit - bytes) {
            sink->exceeded = true;
            return 0;
        }
    }
    if (!sink->chars && !sink->curl) return CurlWriteCallback(data, size, count, sink->body);
    try {
        if (sink->curl && sink->Size() == 0) {
            if (sink->chars)
                ReserveAnnounced(sink->curl, sink->limit, *sink->chars);
            else
                ReserveAnnounced(sink->curl, sink->limit, *sink->body);
            sink->curl = nullptr;
        }
        if (!sink->chars) return CurlWriteCallback(data, size, count, sink->body);
        sink->chars->insert(sink->chars->end(), data, data + bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

// Which connections a transfer may open, and through a proxy which URLs
// it may ask the proxy for.
struct SocketGuard {
    bool refuseLocal = false;
    bool viaProxy = false;
    bool refused = false;
    CURL* curl = nullptr;
    std::string checkedUrl;  // the last URL found remote, not looked up again

    bool GuardsUrls() const { return refuseLocal && viaProxy; }
    // True when the URL may be asked for; else the transfer is refused.
    bool Admits(const std::string& url) {
        if (url == checkedUrl) return true;
        if (UrlHostIsLocal(url)) {
            refused = true;
            return false;
        }
        checkedUrl = url;
        return true;
    }
};

curl_socket_t OpenSocketThunk(void* context, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<SocketGuard*>(context);
    if (guard->refuseLocal && !guard->viaProxy && IsLocalAddress(&address->addr)) {
        guard->refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The header lines, and through a proxy the check of each redirect's
// target before libcurl follows it: the proxy would connect to it, so the
// socket check cannot see it.
struct HeaderSink {
    BodySink lines{nullptr, 0};
    SocketGuard* guard = nullptr;
    CURL* curl = nullptr;
};

std::string TrimmedLine(const char* data, size_t bytes) {
    std::string line(data, bytes);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// The redirect target of a "Location:" line, resolved against the URL
// being fetched; empty when it does not parse.
std::string RedirectTarget(CURL* curl, const std::string& location) {
    char* current = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* url = curl_url();
    std::string target;
    char* joined = nullptr;
    if (url && current && curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &joined, 0) == CURLUE_OK && joined)
        target = joined;
    curl_free(joined);
    curl_url_cleanup(url);
    return target;
}

// libcurl follows the Location of any 3xx answer. Its own reading of the
// status decides, so that no spelling of the status line can differ.
bool RedirectStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 300 && status <= 399;
}

size_t HeaderThunk(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<HeaderSink*>(target);
    size_t taken = BodyThunk(data, size, count, &sink->lines);
    if (taken != size * count || !sink->guard->GuardsUrls()) return taken;
    try {
        const std::string line = TrimmedLine(data, size * count);
        if (strncasecmp(line.c_str(), "Location:", 9) != 0 || !RedirectStatus(sink->curl))
            return taken;
        std::string location = line.substr(9);
        location.erase(0, location.find_first_not_of(" \t"));
        if (location.empty()) return taken;  // libcurl ignores it too
        // A tunnel to the target is opened before the next request's own
        // check, so the target is refused here, while the answer is read.
        std::string next = RedirectTarget(sink->curl, location);
        if (next.empty()) {
            sink->guard->refused = true;
            return 0;
        }
        return sink->guard->Admits(next) ? taken : 0;
    } catch (...) {
        return 0;
    }
}

// Called before every request libcurl sends, whatever led to it: the URL
// it is about to ask the proxy for must not be this machine's.
int PrereqThunk(void* context, char*, char*, int, int) {
    auto* guard = static_cast<SocketGuard*>(context);
    try {
        char* url = nullptr;
        if (curl_easy_getinfo(guard->curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url &&
            guard->Admits(url))
            return CURL_PREREQFUNC_OK;
        guard->refused = true;
    } catch (...) {
        guard->refused = true;
    }
    return CURL_PREREQFUNC_ABORT;
}

// Every URL's user part in a header value replaced by "***", as in every
// other logged URL: a Location can carry a login. As in RedactUrl, the
// part runs to the last '@' before the path or query, so that a '#' or a
// blank written in a password still counts as password.
std::string MaskUrlUserParts(std::string text) {
    size_t from = 0;
    while ((from = text.find("//", from)) != std::string::npos) {
        size_t start = from + 2;
        size_t end = text.find_first_of("/?", start);
        if (end == std::string::npos) end = text.size();
        size_t at = end == start ? std::string::npos : text.rfind('@', end - 1);
        if (at != std::string::npos && at >= start) {
            text.replace(start, at - start, "***");
            end = start + 3 + (end - at);
        }
        from = end;
    }
    return text;
}

// The header lines for the log, without line breaks, with the values of
// the headers that carry cookies or credentials masked.
std::wstring LoggedHeaders(const std::vector<unsigned char>& headers) {
    static const char* const kSecret[] = {"set-cookie", "cookie", "authorization",
                                          "proxy-authorization"};
    std::string flat;
    std::string all(headers.begin(), headers.end());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            name.erase(name.find_last_not_of(" \t") + 1);
            for (const char* secret : kSecret)
                if (strcasecmp(name.c_str(), secret) == 0) {
                    line = line.substr(0, colon) + ": ***";
                    break;
                }
        }
        flat += MaskUrlUserParts(line);
        start = end + 1;
    }
    return ToWideText(flat);
}
}  // namespace

bool IsLocalAddress(const sockaddr* address) {
    // Only IP is spoken: anything else (a local socket) is local. The
    // deprecated ::a.b.c.d is read as its IPv4 address, which refuses more.
    return orv::platform::ClassifyAddress(address,
                                          orv::platform::EmbeddedV4::MappedAndCompatible) !=
           orv::platform::AddressKind::Other;
}

bool UrlHostIsLocal(const std::string& url) {
    CURLU* parsed = curl_url();
    char* part = nullptr;
    std::string host;
    bool ok =
        parsed &&
        curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        // The name libcurl will send: a Unicode spelling mapped as libcurl
        // maps it, and refused when it cannot be mapped.
        curl_url_get(parsed, CURLUPART_HOST, &part, CURLU_PUNYCODE) == CURLUE_OK && part;
    if (ok) host = part;
    curl_free(part);
    curl_url_cleanup(parsed);
    if (!ok || host.empty()) return true;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    const std::string suffix = ".localhost";
    if (host == "localhost" ||
        (host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
        return true;
    using orv::platform::AddressKind;
    AddressKind kind =
        orv::platform::ClassifyHost(host, orv::platform::EmbeddedV4::MappedAndCompatible, false);
    if (kind != AddressKind::NotAnAddress) return kind != AddressKind::Other;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool local = false;
    for (addrinfo* a = found; a && !local; a = a->ai_next) local = IsLocalAddress(a->ai_addr);
    freeaddrinfo(found);
    return local;
}

int CurlSslCtxCallback(CURL*, SSL_CTX* ctx, void* client) {
    try {
        if (!client) return CURLE_FAILED_INIT;
        return static_cast<CurlHttpClient*>(client)->InitSSLContext(ctx);
    } catch (...) {
        return CURLE_FAILED_INIT;
    }
}

namespace {
CURLcode SslCtxThunk(CURL* curl, void* ctx, void* client) {
    return static_cast<CURLcode>(CurlSslCtxCallback(curl, static_cast<SSL_CTX*>(ctx), client));
}
}  // namespace

int SslVerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    try {
        if (!preverifyOk || !store) return 0;
        SSL* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
        HttpClient* client = ctx ? static_cast<HttpClient*>(SSL_CTX_get_ex_data(ctx, 0)) : nullptr;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (!client || !client->HasCertificateCallback() || !cert) return 0;
        int length = i2d_X509(cert, nullptr);
        if (length <= 0) return 0;
        std::vector<unsigned char> der(static_cast<size_t>(length));
        unsigned char* cursor = der.data();
        if (i2d_X509(cert, &cursor) != length) return 0;
        bool accept = false;
        if (client->CallCertificateCallback(&der, &accept) && accept) return preverifyOk;
        return 0;
    } catch (...) {
        return 0;
    }
}

CurlHttpClient::CurlHttpClient() : logger(std::make_unique<Logger>(L"CurlHttpClient")) {
    HttpClient::Reset();
    CurlHttpClient::Reset();
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::Reset() {
    HttpClient::Reset();
    CaCertificates = nullptr;
    ConnectTimeout = 5;
    TotalTimeout = 0;
    UseSystemProxy = false;
    VerifyHost = true;
    MaxResponseSize = 0;
    BodyTarget = nullptr;
    AllowLocalAddresses = true;
}

std::vector<unsigned char> CurlHttpClient::Post(const wchar_t* url, const char* data, int size) {
    return PerformRequest(HttpMethodPost, url, data, size);
}

std::vector<unsigned char> CurlHttpClient::Get(const wchar_t* url) {
    return PerformRequest(HttpMethodGet, url, nullptr, 0);
}

std::vector<unsigned char> CurlHttpClient::ReservedRequestA() {
    ThrowHttpClientException(kHttpNotImplemented);
}

std::vector<unsigned char> CurlHttpClient::ReservedRequestB() {
    ThrowHttpClientException(kHttpNotImplemented);
}

int CurlHttpClient::InitSSLContext(SSL_CTX* ctx) {
    bool caStep = CaCertificates && !CaCertificates->empty();
    bool clientStep = ClientCertificate && ClientCertificate->GetCertificate();
    if (caStep || clientStep) {
        if (!ctx) {
            logger->Error(L"InitSSLContext: ssl_ctx == NULL");
            return CURLE_FAILED_INIT;
        }
        if (caStep) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            if (!store) {
                logger->Error(L"InitSSLContext: SSL_CTX_get_cert_store returns NULL");
                return CURLE_FAILED_INIT;
            }
            orvstd::ORVVectorIterator<X509Certificate> it(CaCertificates);
            while (it.HasNext()) {
                const X509Certificate& ca = it.Next();
                if (!ca.GetCertificate()) {
                    logger->Error(L"InitSSLContext: CA certificate is NULL.");
                    return CURLE_FAILED_INIT;
                }
                X509_STORE_add_cert(store, ca.GetCertificate());
            }
        }
        if (clientStep) {
            HttpClientKey* holder = ClientCertificate->GetKeyHolder();
            if (!holder || !holder->GetKey()) {
                logger->Error(L"InitSSLContext: Auth certificate private key is NULL.");
                return CURLE_FAILED_INIT;
            }
            if (SSL_CTX_use_certificate(ctx, ClientCertificate->GetCertificate()) != 1) {
                logger->Error(L"InitSSLContext: SSL_CTX_use_certificate failed.");
                return CURLE_FAILED_INIT;
            }
            if (SSL_CTX_use_PrivateKey(ctx, holder->GetKey()) != 1) {
                logger->Error(L"InitSSLContext: SSL_CTX_use_PrivateKey failed.");
                return CURLE_FAILED_INIT;
            }
        }
    }
    if (HasCertificateCallback()) {
        if (!ctx) {
            logger->Error(L"InitSSLContext: ssl_ctx == NULL");
            return CURLE_FAILED_INIT;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SslVerifyCallback);
        SSL_CTX_set_ex_data(ctx, 0, static_cast<HttpClient*>(this));
    }
    return CURLE_OK;
}

// One transfer: the easy handle, its header list and error text, and the
// sinks of its answer. Released on every path.
struct CurlHttpClient::Request {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE + 1] = {};
    std::wstring wideUrl;
    std::string narrowUrl;
    std::wstring loggedUrl;
    BodySink body{nullptr, 0};
    HeaderSink headerSink;
    SocketGuard sockets;

    ~Request() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    void AddHeader(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) ThrowHttpClientException(kHttpOutOfMemory);
        headers = grown;
    }
};

std::vector<unsigned char> CurlHttpClient::PerformRequest(int method, const wchar_t* url,
                                                          const char* data, int size) {
    HttpStatus = 0;
    CheckRequest(method, url, data, size);
    InitCurlOnce();
    Request request;
    request.curl = curl_easy_init();
    if (!request.curl) {
        logger->Error(L"CURL init failed");
        ThrowHttpClientException(kHttpInternal);
    }
    request.wideUrl = url;
    request.narrowUrl = ToNarrowText(url, false);
    request.loggedUrl = ToWideText(RedactUrl(request.narrowUrl));
    SetUpTransfer(request, method, data, size);
    SetUpTls(request);
    SetUpProxy(request);
    SetUpPins(request);
    ResponseBody.clear();
    ResponseHeaders.clear();
    if (BodyTarget) BodyTarget->clear();
    SetUpSinks(request);
    BeforeTransfer();
    if (request.sockets.GuardsUrls()) {
        // Nothing is sent for a local URL: the proxy would connect to this
        // machine for us. The first URL is checked before its tunnel opens.
        if (!request.sockets.Admits(request.narrowUrl)) ReadResult(request, CURLE_COULDNT_CONNECT);
        curl_easy_setopt(request.curl, CURLOPT_PREREQFUNCTION, PrereqThunk);
        curl_easy_setopt(request.curl, CURLOPT_PREREQDATA, static_cast<void*>(&request.sockets));
    }
    ReadResult(request, curl_easy_perform(request.curl));
    return ResponseBody;
}

void CurlHttpClient::CheckRequest(int method, const wchar_t* url, const char* data, int size) {
    auto fail = [this](const wchar_t* log, const wchar_t* message = nullptr) {
        if (logger->IsErrorEnabled()) logger->Error(log);
        ThrowHttpClientException(kHttpBadParameter, message);
    };
    if (static_cast<unsigned>(method) > HttpMethodPost)
        fail(L"Invalid HTTP mehod", L"Invalid HTTP method");
    if (!url || !*url) fail(L"Server address not set");
    if (method == HttpMethodPost && (!data || size == 0)) fail(L"HTTP Content not set");
    if (method == HttpMethodPost && size < 0) fail(L"HTTP Content not set");
    if (method == HttpMethodPost && RequestContentType.empty()) fail(L"Query content-type not set");
    if (UseSystemProxy && UseProxy)
        fail(L"It's not possible to use standart proxy and NTLM Auth Proxy at the same time");
    if (!UseSystemProxy && UseProxy && ProxyUrl.empty())
        fail(L"UseProxy set true, but proxy server address not set");
}

// The address, the headers, the login, the time limits and what is sent.
void CurlHttpClient::SetUpTransfer(Request& request, int method, const char* data, int size) {
    CURL* curl = request.curl;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, request.errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.narrowUrl.c_str());
    logger->DebugF(L"URL: %ls", request.loggedUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    request.sockets.refuseLocal = !AllowLocalAddresses;
    request.sockets.curl = curl;
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocketThunk);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&request.sockets));
    if (!RequestContentType.empty()) {
        request.AddHeader("Content-Type: " + ToNarrowText(RequestContentType.c_str(), false));
        logger->DebugF(L"Content-Type: %ls", RequestContentType.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(TotalTimeout));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    if (!AuthUserName.empty()) {
        Wiped credentials{ToNarrowText(AuthUserName.c_str(), false) + ":" +
                          ToNarrowText(AuthPassword.c_str(), false)};
        Wiped encoded;
        Base64EncodeToString(credentials.text.data(), static_cast<int>(credentials.text.size()),
                             encoded.text, 0);
        Wiped header{"Authorization: Basic " + encoded.text};
        request.AddHeader(header.text);
    }
    if (method == HttpMethodPost) request.AddHeader("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    if (method == HttpMethodPost) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    }
}

// Peer verification, the trust anchors and the hook that adds the client key.
void CurlHttpClient::SetUpTls(Request& request) {
    CURL* curl = request.curl;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, VerifyHost ? 2L : 0L);
    if (!VerifyHost)
        logger->WarnF(L"PerformRequest(): server host-name verification is off (URL=%ls)",
                      request.loggedUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslCtxThunk);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    if (CaCertificates && !CaCertificates->empty()) {
        // The TLS context then trusts exactly the given list.
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
        std::string caFile = GetDefaultCaFile();
        if (!caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
    }
}

void CurlHttpClient::SetUpProxy(Request& request) {
    CURL* curl = request.curl;
    // Whether a host bypasses the proxy is decided here alone: libcurl would
    // otherwise read no_proxy itself and connect past the proxy unseen.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (UseProxy) {
        std::string proxy = ToNarrowText(ProxyUrl.c_str(), false);
        // The address goes to libcurl without its credentials: its texts
        // about the address then cannot carry them.
        ProxyAddress address = SplitProxyAddress(proxy);
        curl_easy_setopt(curl, CURLOPT_PROXY, address.url.c_str());
        request.sockets.viaProxy = true;
        logger->DebugF(L"Proxy URL: %ls", ToWideText(RedactProxyUrl(proxy)).c_str());
        if (!ProxyUserName.empty()) {
            std::string user = ToNarrowText(ProxyUserName.c_str(), false);
            Wiped password{ToNarrowText(ProxyPassword.c_str(), false)};
            SetProxyCredentials(curl, user, password.text);
            logger->DebugF(L"Proxy UserName: %ls", ProxyUserName.c_str());
        } else if (address.hasCredentials) {
            SetProxyCredentials(curl, address.user, address.password);
        }
    } else if (UseSystemProxy) {
        // Detection spends the request's own time: a script that never
        // comes must end it as a stalled server does.
        const int seconds = TotalTimeout > 0 ? TotalTimeout : ConnectTimeout + kLowSpeedTime;
        const ProxyDeadline deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (ApplySystemProxy(curl, request.wideUrl, request.narrowUrl, *logger, deadline))
            request.sockets.viaProxy = true;
        else
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
        if (TotalTimeout > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
        }
    } else {
        // No proxy was chosen: say so, or libcurl would read the proxy
        // variables by itself.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
}

void CurlHttpClient::SetUpPins(Request& request) {
    if (PinnedCertificates.empty()) return;
    std::string pins = BuildPinnedPublicKeys(PinnedCertificates);
    logger->InfoF(L"Pinned public keys: %ls", ToWideText(pins).c_str());
    CURLcode rc = curl_easy_setopt(request.curl, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
    if (rc != CURLE_OK) {
        logger->ErrorF(
            L"curl_easy_setopt(CURLOPT_PINNEDPUBLICKEY) failed. Result code=%d. Message=%ls",
            static_cast<int>(rc), ToWideText(request.errorBuffer).c_str());
        ThrowHttpClientException(kHttpBadParameter, L"CURLOPT_PINNEDPUBLICKEY");
    }
}

// Where the body and the headers go, each within MaxResponseSize.
void CurlHttpClient::SetUpSinks(Request& request) {
    CURL* curl = request.curl;
    request.body = BodySink{&ResponseBody, MaxResponseSize};
    request.body.chars = BodyTarget;
    request.body.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, BodyThunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&request.body));
    if (MaxResponseSize != 0) {
        // An announced length above the limit is refused before any body arrives.
        curl_off_t announced = static_cast<curl_off_t>(std::min<unsigned long long>(
            MaxResponseSize,
            static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max())));
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, announced);
    }
    // Headers count against the same limit: a server could send them without end.
    request.headerSink.lines = BodySink{&ResponseHeaders, MaxResponseSize};
    request.headerSink.guard = &request.sockets;
    request.headerSink.curl = curl;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderThunk);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&request.headerSink));
}

// Turns the transfer's outcome, status and content type into an exception
// or leaves the body in ResponseBody.
void CurlHttpClient::ReadResult(Request& request, CURLcode rc) {
    const std::wstring& loggedUrl = request.loggedUrl;
    if (rc != CURLE_OK) {
        logger->ErrorF(L"HTTP request failed. Result code=%d. Message=%ls", static_cast<int>(rc),
                       ToWideText(request.errorBuffer).c_str());
        if (request.body.exceeded || rc == CURLE_FILESIZE_EXCEEDED) {
            logger->ErrorF(
                L"HTTP response body exceeds the maximum response size of %llu bytes (URL=%ls)",
                static_cast<unsigned long long>(MaxResponseSize), loggedUrl.c_str());
            ThrowHttpClientException(kHttpCommunication);
        }
        if (request.headerSink.lines.exceeded) {
            logger->ErrorF(
                L"HTTP response headers exceed the maximum response size of %llu bytes (URL=%ls)",
                static_cast<unsigned long long>(MaxResponseSize), loggedUrl.c_str());
            ThrowHttpClientException(kHttpCommunication);
        }
        if (request.sockets.refused)
            logger->ErrorF(L"HTTP request refused: the server's address is local (URL=%ls)",
                           loggedUrl.c_str());
        ThrowHttpClientException(rc == CURLE_OPERATION_TIMEDOUT ? kHttpTimeout
                                                                : kHttpCommunication);
    }
    if (logger->IsDebugEnabled())
        logger->DebugF(L"HTTP response header: %ls", LoggedHeaders(ResponseHeaders).c_str());
    logger->Debug(L"HTTP request successful.");

    long status = 0;
    curl_easy_getinfo(request.curl, CURLINFO_RESPONSE_CODE, &status);
    HttpStatus = static_cast<int>(status);
    if (status == 0) {
        logger->ErrorF(L"Can't get HTTP status code from reply (URL=%ls)", loggedUrl.c_str());
        ThrowHttpClientException(kHttpCommunication, L"Can't get HTTP status code from reply");
    }
    if (status < 200 || status > 299) {
        logger->ErrorF(L"Server HTTP reply contains HTTP status code %ld (URL=%ls)", status,
                       loggedUrl.c_str());
        if (status == 401) ThrowHttpClientException(kHttpUnauthorized);
        // The line keeps only the body's start: converting a large body whole
        // would take several times its size for nothing.
        constexpr std::size_t kLoggedBodyBytes = 16384;
        std::vector<unsigned char> start;
        if (BodyTarget)
            start.assign(BodyTarget->begin(),
                         BodyTarget->begin() + std::min(BodyTarget->size(), kLoggedBodyBytes));
        else
            start.assign(ResponseBody.begin(),
                         ResponseBody.begin() + std::min(ResponseBody.size(), kLoggedBodyBytes));
        logger->ErrorF(L"HTTP body: %ls", BodyText(start).c_str());
        ThrowHttpClientException(status == 503 ? kHttpServiceUnavailable : kHttpUnexpectedStatus);
    }
    if (!ResponseContentType.empty()) {
        char* received = nullptr;
        curl_easy_getinfo(request.curl, CURLINFO_CONTENT_TYPE, &received);
        if (!received) {
            logger->ErrorF(L"Cant't get header Content-Type from reply (URL=%ls)",
                           loggedUrl.c_str());
            ThrowHttpClientException(kHttpUnexpectedResponse);
        }
        if (std::strcmp(received, ToNarrowText(ResponseContentType.c_str(), false).c_str()) != 0) {
            logger->ErrorF(L"HTTP reply header contains bad Content-Type '%ls' (URL=%ls)",
                           ToWideText(MaskUrlUserParts(received)).c_str(), loggedUrl.c_str());
            ThrowHttpClientException(kHttpUnexpectedResponse);
        }
    }
}

}  // namespace ORVHttpClientLib
