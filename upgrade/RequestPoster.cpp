/*
 * Sends one XML request by HTTP POST through libcurl and turns the answer into a validated libxml2
 * document. send checks and rebuilds the update address and sets the connection, proxy, header and
 * body options. It then streams each received chunk into a fresh AnswerParser, bounding the
 * answer's length and reporting progress. parseAnswer finishes that parser, checks the document
 * against the RelaxNG schema and hands it, with an XPath context, to answer; post runs the two in
 * that order. The limits and CA file are file-wide, shared by every poster and read at each send.
 */
#include "upgrade/RequestPoster.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/TextUtils.h"
#include "httpclient/SystemProxy.h"
#include "httpclient/SystemProxyRoute.h"
#include "logging/FileLogger.h"
#include "platform/NetAddress.h"
#include "upgrade/RelaxNGValidator.h"
#include "upgrade/UpdateExceptions.h"

namespace {

// Step numbers of the exchange, as failures report them.
enum Step : int {
    // Each failure's HTTPSException carries one of these values, telling at which stage of the
    // exchange it happened.
    kStepSession = 117,
    kStepConnect = 171,
    kStepOpenRequest = 184,
    kStepHeaders = 188,
    kStepSend = 192,
    kStepContentLength = 201,
    kStepRead = 232,
};

// Progress moves in 500-byte steps rather than once per chunk, so the callback sees an even count
// however libcurl splits the body.
constexpr size_t kProgressBlock = 500;
constexpr long kReceiveBuffer = 512 * 1024;

// Shared by all posters: setLimits and setCaFile change what every later send uses.
RequestPoster::Limits g_limits;
std::string g_caFile;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one exchange learns while libcurl runs it.
struct Transfer {
    CURL* curl = nullptr;
    AnswerParser* parser = nullptr;
    uint64_t received = 0;
    RequestPoster::ProgressFunction progress = nullptr;
    uint64_t maxBytes = 0;
    bool plainHttp = false;
    bool refusedAddress = false;  // plain http to an address that is not loopback
    // Set when the final head ends or the first body chunk arrives; it decides whether a libcurl
    // failure counts as a send or a read failure.
    bool headDone = false;
    bool lengthChecked = false;
    bool missingLength = false;
    bool lengthTooLarge = false;
    bool bodyTooLarge = false;
    int64_t contentLength = -1;
    size_t reported = 0;

    void Report(size_t done) {
        reported = done;
        if (progress) progress(static_cast<int>(contentLength), static_cast<int>(done));
    }
};

bool IsLoopback(const sockaddr* address) {
    return orv::platform::ClassifyAddress(address, orv::platform::EmbeddedV4::Mapped) ==
           orv::platform::AddressKind::Loopback;
}

// The release travels only under TLS and the digests of the same answer, so
// plain http may reach nothing but this machine.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    // Returning CURL_SOCKET_BAD makes libcurl fail the connection. The flag lets CheckTransfer
    // name the real reason instead of libcurl's generic error.
    if (transfer->plainHttp && !IsLoopback(&address->addr)) {
        transfer->refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC closes the socket across exec, so a program the process starts does not inherit
    // it.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    // A blank line ends each head, including 1xx interim heads such as 100 Continue. So only a
    // status of 200 or more marks the real answer's head as done.
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) transfer->headDone = true;
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    transfer->headDone = true;
    // The announced length is judged once, on the first chunk: a missing Content-Length, or one
    // above maxBytes, stops the transfer before anything is parsed. Returning 0 makes libcurl end
    // with a write error, which CheckTransfer replaces with the flag's reason.
    if (!transfer->lengthChecked) {
        transfer->lengthChecked = true;
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0) {
            transfer->missingLength = true;
            return 0;
        }
        if (static_cast<uint64_t>(length) > transfer->maxBytes) {
            transfer->lengthTooLarge = true;
            return 0;
        }
        transfer->contentLength = length;
    }
    if (transfer->received + n > transfer->maxBytes) {
        transfer->bodyTooLarge = true;
        return 0;
    }
    transfer->parser->Feed(data, n);
    transfer->received += n;
    size_t total = static_cast<size_t>(transfer->received);
    // Example: received rising from 0 to 1200 in one chunk reports 500 and 1000. With a
    // Content-Length of 1200, the check below then reports 1200, so the last report equals the
    // full length.
    while (total - transfer->reported >= kProgressBlock)
        transfer->Report(transfer->reported + kProgressBlock);
    if (static_cast<int64_t>(total) == transfer->contentLength && total > transfer->reported)
        transfer->Report(total);
    return n;
}

[[noreturn]] void Raise(CURLcode code, int step, const std::string& detail = "") {
    std::string message = curl_easy_strerror(code);
    // libcurl is never given a credential; should its text ever quote an
    // address with a user part, the part stays out of every log.
    if (!detail.empty()) message += " (" + ORVHttpClientLib::RedactProxyUrl(detail) + ")";
    throw HTTPSException(static_cast<int>(code), message, step);
}

void Check(CURLcode code, int step) {
    if (code != CURLE_OK) Raise(code, step);
}

// Host names and addresses only: nothing that libcurl would read as user
// information, a second address or a path.
bool IsPlainHostName(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr literal{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &literal) == 1;
    }
    if (host.empty()) return false;
    // Only letters, digits, '.', '-' and '_' are allowed, so '@', ':', '/', '%' and spaces are
    // refused. A bracketed literal passes only when inet_pton reads its inside as IPv6.
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string AgentText(const std::wstring& agentName) {
    std::wstring clean;
    // Control characters and DEL are dropped, so a CR or LF in the name cannot end the User-Agent
    // header and start another.
    for (wchar_t c : agentName)
        if (c >= 0x20 && c != 0x7F) clean += c;
    return ORVBRENMARHOST_NAMESPACE::WideToNarrow(clean, false);
}

// The connection, security, limits and identity of one request.
void SetRequestOptions(CURL* c, Transfer& transfer, const RequestPoster::Limits& limits,
                       const std::string& url, const std::string& agent, long totalTimeout) {
    Check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), kStepOpenRequest);
    // Only http and https may be used, no redirect is followed, and both the server's certificate
    // and its host name are verified.
    Check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), kStepOpenRequest);
    if (!g_caFile.empty()) {
        // With a CA file set, it alone is trusted: CAPATH is cleared, so no certificate directory
        // is consulted.
        Check(curl_easy_setopt(c, CURLOPT_CAINFO, g_caFile.c_str()), kStepOpenRequest);
        Check(curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)), kStepOpenRequest);
    }
    Check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds),
          kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_TIMEOUT, totalTimeout), kStepOpenRequest);
    // Larger reads: a release's answer is a hundred megabytes and more.
    Check(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer), kStepOpenRequest);
    // libcurl refuses an answer whose announced size exceeds the bound. CheckTransfer reports its
    // CURLE_FILESIZE_EXCEEDED just like OnBody's own length check.
    Check(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(limits.maxAnswerBytes)),
          kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket), kStepOpenRequest);
    Check(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer), kStepOpenRequest);
}

// The proxy as the host's downloads choose it, within the exchange's
// deadline, whose rest is then the transfer's.
void SetProxyOptions(CURL* c, const Transfer& transfer, const RequestPoster::Limits& limits,
                     const std::string& url, long totalSeconds) {
    using ORVHttpClientLib::ProxyRoute;
    // Without a total, a script that never comes ends as a stalled server does.
    const long seconds =
        totalSeconds > 0 ? totalSeconds : limits.connectTimeoutSeconds + limits.lowSpeedSeconds;
    // Example: with no total, a connect timeout of 30 seconds and a low-speed time of 60 give the
    // proxy search 90 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A proxy would carry plain http off this machine.
    ProxyRoute route = ProxyRoute::Direct;
    if (transfer.plainHttp) {
        // An empty proxy string turns off any proxy, including one that libcurl would take from
        // the environment.
        Check(curl_easy_setopt(c, CURLOPT_PROXY, ""), kStepOpenRequest);
    } else {
        route = ORVHttpClientLib::RouteBySystemProxy(c, url, deadline);
    }
    if (route == ProxyRoute::TimedOut)
        Raise(CURLE_OPERATION_TIMEDOUT, kStepSend, "no proxy was found within the time limit");
    if (route == ProxyRoute::Failed)
        Raise(CURLE_COULDNT_RESOLVE_PROXY, kStepSend, "the system's proxy settings cannot be used");
    if (totalSeconds <= 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Example: a 60-second total of which the proxy search used 5 leaves about 55000 ms. At least
    // 1 ms is set, because 0 would mean no limit at all.
    Check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count())),
          kStepOpenRequest);
}

// The request's headers; the list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> SetHeaders(CURL* c) {
    // An empty "Expect:" keeps libcurl from waiting for a 100 Continue.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const char* line : {"Content-Type:text/plain", "Expect:"}) {
        // On failure, headers still holds the earlier list and frees it as Raise unwinds.
        curl_slist* list = curl_slist_append(headers.get(), line);
        if (!list) Raise(CURLE_OUT_OF_MEMORY, kStepHeaders);
        (void)headers.release();  // the same list, now one longer
        headers.reset(list);
    }
    Check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()), kStepHeaders);
    return headers;
}

// The body sent and the answer's head and body taken in.
void SetBodyOptions(CURL* c, Transfer& transfer, const std::string& request) {
    Check(curl_easy_setopt(c, CURLOPT_POST, 1L), kStepSend);
    // With the size given, libcurl sends the whole request, zero bytes included, without copying
    // it. So request must live until the transfer ends.
    Check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size())),
          kStepSend);
    Check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data()), kStepSend);
    Check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader), kStepSend);
    Check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer), kStepSend);
    Check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody), kStepSend);
    Check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer), kStepSend);
}

// What the transfer's own checks refused first, then libcurl's failure.
void CheckTransfer(CURLcode rc, const Transfer& transfer, const RequestPoster::Limits& limits,
                   const std::string& detail) {
    // These flags are checked before rc: an aborting callback leaves libcurl only a generic error,
    // and the flag names the true cause.
    if (transfer.refusedAddress)
        Raise(CURLE_UNSUPPORTED_PROTOCOL, kStepConnect,
              "plain http is allowed only to a loopback address");
    if (transfer.missingLength)
        Raise(CURLE_WEIRD_SERVER_REPLY, kStepContentLength, "the answer has no Content-Length");
    if (transfer.lengthTooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        Raise(CURLE_FILESIZE_EXCEEDED, kStepContentLength,
              "the answer is longer than " + std::to_string(limits.maxAnswerBytes) + " bytes");
    if (transfer.bodyTooLarge)
        Raise(CURLE_FILESIZE_EXCEEDED, kStepRead,
              "the answer is longer than " + std::to_string(limits.maxAnswerBytes) + " bytes");
    // Once the answer's head has arrived, a failure counts as a read failure; before that, as a
    // send failure.
    if (rc != CURLE_OK) Raise(rc, transfer.headDone ? kStepRead : kStepSend, detail);
    // An empty body never reaches OnBody, so its length is checked here.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0)
        Raise(CURLE_WEIRD_SERVER_REPLY, kStepContentLength, "the answer has no Content-Length");
}

}  // namespace

void RequestPoster::setEntryLimit(std::vector<std::string> lists, size_t most) {
    entryLists = std::move(lists);
    mostEntries = most;
}

RequestPoster::RequestPoster(const std::string& addr, const std::wstring& agent)
    : address(addr), agentName(agent) {}

RequestPoster::~RequestPoster() = default;

void RequestPoster::setLimits(const Limits& limits) { g_limits = limits; }
RequestPoster::Limits RequestPoster::getLimits() { return g_limits; }
void RequestPoster::setCaFile(const std::string& path) { g_caFile = path; }

bool RequestPoster::splitAddress(const std::string& text, AddressParts& parts) {
    parts = AddressParts{};
    size_t colon = text.find(':');
    parts.scheme = text.substr(0, colon);
    parts.secure = parts.scheme == "https";
    size_t slash = text.find('/');
    if (colon == std::string::npos || slash == std::string::npos || slash + 2 > text.size())
        return false;
    size_t hostStart = slash + 2;
    size_t hostSlash = text.find('/', hostStart);
    // An IPv6 literal is bracketed, and its colons are not the port's.
    size_t literalEnd = text.compare(hostStart, 1, "[") == 0 ? text.find(']', hostStart) : 0;
    if (literalEnd == std::string::npos || literalEnd > hostSlash) return false;
    size_t hostColon = text.find(':', literalEnd != 0 ? literalEnd : hostStart);
    // A ':' in the path is not a port.
    bool hasPort = hostColon != std::string::npos && hostColon < hostSlash;
    size_t hostEnd = hasPort ? hostColon : hostSlash;
    parts.host = text.substr(
        hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    // Nothing may stand between a literal's bracket and the port or path.
    if (literalEnd != 0 && std::min(hostEnd, text.size()) != literalEnd + 1) return false;
    if (hasPort) parts.portText = text.substr(hostColon + 1, hostSlash - hostColon - 1);
    // atoi gives 0 for a port that is not a number, and isUsableAddress then refuses it.
    parts.port = hasPort ? std::atoi(parts.portText.c_str()) : (parts.secure ? 443 : 80);
    if (hostSlash != std::string::npos) parts.object = text.substr(hostSlash + 1);
    return !parts.host.empty();
}

void RequestPoster::setTextSink(const std::string& element, AnswerParser::TextSink sink) {
    streamedElement = element;
    streamSink = std::move(sink);
}

bool RequestPoster::isUsableAddress(const std::string& text) {
    AddressParts parts;
    if (!splitAddress(text, parts) || !IsPlainHostName(parts.host) || parts.port <= 0 ||
        parts.port > 65535 || (parts.scheme != "http" && parts.scheme != "https"))
        return false;
    // The port is digits alone: atoi would take "80x" for 80.
    if (parts.portText.find_first_not_of("0123456789") != std::string::npos) return false;
    for (char c : parts.object)
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    return true;
}

std::string RequestPoster::addressForLog(const std::string& address) {
    size_t start = address.find("//");
    start = start == std::string::npos ? 0 : start + 2;
    size_t end = address.find('/', start);
    size_t at = address.rfind('@', end);
    if (at == std::string::npos || at < start) return address;
    return address.substr(0, start) + "***" + address.substr(at);
}

void RequestPoster::post(const std::string& request, RelaxNGValidator& validator,
                         ProgressFunction progress) {
    send(request, progress);
    parseAnswer(validator);
}

void RequestPoster::send(const std::string& request, ProgressFunction progress) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) Raise(CURLE_FAILED_INIT, kStepSession);

    AddressParts parts;
    if (splitAddress(address, parts) && parts.scheme != "http" && parts.scheme != "https")
        Raise(CURLE_UNSUPPORTED_PROTOCOL, kStepConnect, "only http and https are allowed");
    if (!isUsableAddress(address))
        Raise(CURLE_URL_MALFORMAT, kStepConnect, "the update address cannot be used");
    std::string url =
        parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port) + "/" + parts.object;

    // The limits are copied once, so one exchange uses one set of limits throughout.
    const Limits limits = g_limits;
    Transfer transfer;
    transfer.curl = curl.get();
    // Each send gets a fresh parser, so nothing of an earlier answer remains. answerLength stays 0
    // unless the transfer succeeds.
    parser = std::make_unique<AnswerParser>();
    if (!streamedElement.empty()) parser->StreamText(streamedElement, streamSink);
    if (!entryLists.empty()) parser->LimitEntries(entryLists, mostEntries);
    answerLength = 0;
    transfer.parser = parser.get();
    transfer.progress = progress;
    transfer.maxBytes = limits.maxAnswerBytes;
    transfer.plainHttp = !parts.secure;

    CURL* c = curl.get();
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // NOSIGNAL stops libcurl from using signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const std::string agent = AgentText(agentName);
    const long seconds = totalTimeoutSeconds > 0 ? totalTimeoutSeconds : limits.totalTimeoutSeconds;
    SetRequestOptions(c, transfer, limits, url, agent, seconds);
    SetProxyOptions(c, transfer, limits, url, seconds);
    // The header list is kept until perform returns, because libcurl reads it during the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> headers = SetHeaders(c);
    SetBodyOptions(c, transfer, request);

    // The transfer may block until its deadline: no log line waits through it.
    FLOG_Flush();
    const CURLcode rc = curl_easy_perform(c);
    CheckTransfer(rc, transfer, limits, errorText);
    answerLength = transfer.received;
    if (transfer.received > transfer.reported)
        transfer.Report(static_cast<size_t>(transfer.received));
}

void RequestPoster::parseAnswer(RelaxNGValidator& validator) {
    // Without a prior send there is no parser, and the answer counts as not well-formed.
    xmlDocPtr document = parser ? parser->Finish() : nullptr;
    const bool tooMany = parser && parser->TooManyEntries();
    // The parser is released before any check, so it is gone on every path.
    parser.reset();
    if (tooMany)
        throw XMLException("Server response lists more than " + std::to_string(mostEntries) +
                           " entries");
    if (!document) throw XMLException("Server response not well-formed");
    try {
        validator.validate(document);
    } catch (...) {
        xmlFreeDoc(document);
        throw;
    }
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (!context) {
        xmlFreeDoc(document);
        throw XMLException("Server response not well-formed");
    }
    answer.attach(document, context);
}
