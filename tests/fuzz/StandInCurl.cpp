// The libcurl of the update targets: it opens no socket and answers every
// request with 200 and the body the target queued, in the pieces and with
// the head libcurl would hand over. The upgrade library's transport, answer
// checks and readers run unchanged above it; only these three calls are
// replaced, the rest of libcurl stays the real one.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <string>

#include "fuzz/UpdateFuzzSupport.h"

namespace {

struct Exchange {
    curl_write_callback write = nullptr;
    void* writeData = nullptr;
    curl_write_callback header = nullptr;
    void* headerData = nullptr;
    curl_off_t maxFileSize = 0;
    curl_off_t length = -1;
    bool done = false;
};

Exchange g_exchange;
std::deque<std::string> g_answers;

}  // namespace

namespace orv::fuzz {

void QueueAnswer(std::string body) { g_answers.push_back(std::move(body)); }
void ClearAnswers() { g_answers.clear(); }
size_t AnswersLeft() { return g_answers.size(); }

}  // namespace orv::fuzz

// libcurl's own signatures: the option and info enums are passed as ints.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    switch (option) {
        case CURLOPT_WRITEFUNCTION:
            g_exchange.write = va_arg(args, curl_write_callback);
            break;
        case CURLOPT_WRITEDATA:
            g_exchange.writeData = va_arg(args, void*);
            break;
        case CURLOPT_HEADERFUNCTION:
            g_exchange.header = va_arg(args, curl_write_callback);
            break;
        case CURLOPT_HEADERDATA:
            g_exchange.headerData = va_arg(args, void*);
            break;
        case CURLOPT_MAXFILESIZE_LARGE:
            g_exchange.maxFileSize = va_arg(args, curl_off_t);
            break;
        default:
            break;
    }
    va_end(args);
    return CURLE_OK;
}

extern "C" CURLcode curl_easy_perform(CURL*) {
    Exchange& x = g_exchange;
    x.done = false;
    x.length = -1;
    if (g_answers.empty()) return CURLE_COULDNT_CONNECT;
    // The last answer stands for every later request.
    std::string body = g_answers.front();
    if (g_answers.size() > 1) g_answers.pop_front();

    x.length = static_cast<curl_off_t>(body.size());
    std::string head[] = {"HTTP/1.1 200 OK\r\n",
                          "Content-Length: " + std::to_string(body.size()) + "\r\n", "\r\n"};
    x.done = true;
    for (std::string& line : head)
        if (x.header && x.header(line.data(), 1, line.size(), x.headerData) != line.size())
            return CURLE_WRITE_ERROR;
    if (x.maxFileSize > 0 && x.length > x.maxFileSize) return CURLE_FILESIZE_EXCEEDED;
    // Pieces of libcurl's default buffer size.
    for (size_t at = 0; at < body.size();) {
        size_t n = std::min<size_t>(CURL_MAX_WRITE_SIZE, body.size() - at);
        if (!x.write || x.write(body.data() + at, 1, n, x.writeData) != n) return CURLE_WRITE_ERROR;
        at += n;
    }
    return CURLE_OK;
}

extern "C" CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    CURLcode result = CURLE_OK;
    switch (info) {
        case CURLINFO_RESPONSE_CODE:
            *va_arg(args, long*) = g_exchange.done ? 200 : 0;
            break;
        case CURLINFO_CONTENT_LENGTH_DOWNLOAD_T:
            *va_arg(args, curl_off_t*) = g_exchange.length;
            break;
        default:
            result = CURLE_UNKNOWN_OPTION;
            break;
    }
    va_end(args);
    return result;
}
