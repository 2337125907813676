// Small helpers shared by the HTTP client library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "httpclient/CurlHttpClient.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "httpclient/X509Certificate.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/ThrownCode.h"

namespace orvtest {

// The HttpClientException code the action throws, or 0.
inline int CodeOf(const std::function<void()>& action) {
    return CodeOf<ORVHttpClientLib::HttpClientException>(action);
}

inline ORVHttpClientLib::X509Certificate CertificateFrom(const std::string& pemPath) {
    return ORVHttpClientLib::X509Certificate(
        ORVHttpClientLib::ReadCertificatePEM(ReadFile(pemPath)));
}

// The recorder the library logs to from now on, emptied first. One for the
// process, since the library's loggers outlive any one test.
inline LogRecorder& RecordLibraryLog() {
    static LogRecorder recorder;
    recorder.Clear();
    ORVHttpClientLib::InitHttpClientLib(&recorder.Ops(), 1);
    return recorder;
}

inline void ClearProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP"})
        unsetenv(name);
}

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A fresh client that trusts the test PKI, with no proxy variables set and
// the library's log recorded.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearProxyEnvironment();
        log = &RecordLibraryLog();
        ORVHttpClientLib::SetDefaultCaFile(TestPki::Get().caCert);
        client = std::make_unique<ORVHttpClientLib::CurlHttpClient>();
    }
    void TearDown() override {
        ORVHttpClientLib::SetDefaultCaFile("");
        ClearProxyEnvironment();
    }
    LogRecorder* log = nullptr;
    std::unique_ptr<ORVHttpClientLib::CurlHttpClient> client;
};

}  // namespace orvtest
