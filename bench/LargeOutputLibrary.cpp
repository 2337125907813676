// The library the large-output benchmark provisions: fills the caller's
// buffer with text as PKI libraries return it, and notes when it returns so
// that the benchmark can time the first chunk from there.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "support/TestEnvironment.h"

namespace {

// Letters only: text that needs no escaping.
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A certificate list: PEM blocks, base64 in lines of 64 characters.
const char kPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n"
    "RTESMBAGA1UEChMJQmFsdGltb3JlMRMwEQYDVQQLEwpDeWJlclRydXN0MSIwIAYD\n"
    "VQQDExlCYWx0aW1vcmUgQ3liZXJUcnVzdCBSb290MB4XDTAwMDUxMjE4NDYwMFoX\n"
    "DTI1MDUxMjIzNTkwMFowWjELMAkGA1UEBhMCSUUxEjAQBgNVBAoTCUJhbHRpbW9y\n"
    "ZTETMBEGA1UECxMKQ3liZXJUcnVzdDEiMCAGA1UEAxMZQmFsdGltb3JlIEN5YmVy\n"
    "VHJ1c3QgUm9vdDCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAKMEuyKr\n"
    "mD1X6CZymrV51Cni4eiVgLGw41uOKymaZN+hXe2wCQVt2yguzmKiYv60iNoS6zjr\n"
    "IZ3AQSsBUnuId9Mcj8e6uYi1agnnc+gRQKfRzMpijS3ljwumUNKoUMMo6vWrJYeK\n"
    "mpYcqWe4PwzV9/lSEy/CG9VwcPCPwBLKBsua4dnKM3p31vjsufFoREJIE9LAwqSu\n"
    "XmD+tqYF/LTdB1kC1FkYmGP1pWPgkAx9XbIGevOF6uvUA65ehD5f/xXtabz5OTZy\n"
    "dc93Uk3zyZAsuT3lySNTPx8kmCFcB5kpvcY67Oduhjprl3RjM71oGDHweI12v/ye\n"
    "jl0qhqdNkNwnGjkCAwEAAaNFMEMwHQYDVR0OBBYEFOWdWTCCR1jMrPoIVDaGezq1\n"
    "BE3wMBIGA1UdEwEB/wQIMAYBAf8CAQMwDgYDVR0PAQH/BAQDAgEGMA0GCSqGSIb3\n"
    "DQEBBQUAA4IBAQCFDF2O5G9RaEIFoN27TyclhAO992T9Ldcw46QQF+vaKSm2eT92\n"
    "9hkTI7gQCvlYpNRhcL0EYWoSihfVCr3FvDB81ukMJY2GQE/szKN+OMY3EU/t3Wgx\n"
    "jkzSswF07r51XgdIGn9w/xZchMB5hbgF/X++ZRGjD8ACtPhSNzkE1akxehi/oCr0\n"
    "Epn3o0WC4zxe9Z2etciefC7IpJ5OCBRLbf1wbWsaY71k5h+3zvDyny67G7fyUIhz\n"
    "ksLi4xaNmjICq44Y3ekQEe5+NauQrz4wlHrQMz2nZQ/1/I6eYs9HRCwBXbsdtTLS\n"
    "R9I4LtD+gdwyah617jzV/OeBHRnDJELqYzmp\n"
    "-----END CERTIFICATE-----\n";

// Subject names: quotes, backslashes, two-, three- and four-byte letters.
const char kNames[] =
    "subject=CN=\"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m\",O=B\xC3\xBC"
    "cher \\\"K\xC3\xB6ln\\\" GmbH,L=Z\xC3\xBCrich,C=CH\n"
    "subject=CN=\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E,"
    "O=\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x9B\xBB\xE5\x8A\x9B,C=JP\n"
    "subject=CN=\xCE\x91\xCE\xBB\xCE\xAD\xCE\xBE\xCE\xB1\xCE\xBD\xCE\xB4\xCF\x81\xCE\xBF\xCF\x82,"
    "O=Bank,DC=example\\\\gr,C=GR\n"
    "subject=CN=\xF0\x9D\x94\x90\xF0\x9D\x94\x9E\xF0\x9D\x94\xAF \xF0\x9F\x98\x80 \xC3\x89milie,"
    "O=\"Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale\",OU=R&D,C=FR\n";

// Whole copies of `pattern`, then letters for what is left, so that no
// letter is cut.
void Fill(char* out, int count, const char* pattern, std::size_t length) {
    std::size_t at = 0;
    const auto total = static_cast<std::size_t>(count);
    for (; at + length <= total; at += length) std::memcpy(out + at, pattern, length);
    for (std::size_t i = 0; at < total; ++at, ++i) out[at] = kLetters[i & 63];
    out[count] = '\0';
}

// The moment of the return, on the clock every process shares, into the
// file the benchmark names.
void NoteReturn() {
    const std::optional<std::string> path = orvtest::Env("ORV_BENCH_RETURN_FILE");
    if (!path) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int file = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return;
    const ssize_t written = write(file, &now, sizeof now);
    static_cast<void>(written);
    close(file);
}

int Run(char* out, int* size, const char* pattern, std::size_t length) {
    if (!out || !size || *size < 1) return -1;
    Fill(out, *size - 1, pattern, length);
    NoteReturn();
    return 0;
}

}  // namespace

extern "C" {

// Each writes *size - 1 characters and a terminating zero into `out`.
__attribute__((visibility("default"))) int BenchFill(char* out, int* size) {
    return Run(out, size, kLetters, sizeof kLetters - 1);
}
__attribute__((visibility("default"))) int BenchFillPem(char* out, int* size) {
    return Run(out, size, kPem, sizeof kPem - 1);
}
__attribute__((visibility("default"))) int BenchFillNames(char* out, int* size) {
    return Run(out, size, kNames, sizeof kNames - 1);
}
}
