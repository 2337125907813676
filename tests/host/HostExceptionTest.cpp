/*
 * Checks the host error table and HostException: the description each code maps to, the composed
 * text with and without a message, its base64 form, one log entry per constructed exception, and
 * copies that stand on their own. A fixture points the host's log operations at a LogRecorder in
 * SetUp and detaches them in TearDown, so each test sees only the entries and loggers its own
 * exceptions made. The error-table test needs no recorder and runs without the fixture. A
 * compile-time check keeps HostException out of the std::exception hierarchy.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"

namespace host = ORVBRENMARHOST_NAMESPACE;
using host::HostException;

namespace {

class HostExceptionTest : public ::testing::Test {
  protected:
    // Must run before any exception is built, because the constructor logs. TearDown resets the
    // pointer so nothing reaches this recorder after it is destroyed along with the fixture.
    void SetUp() override { host::SetLogOps(&recorder.Ops()); }
    void TearDown() override { host::SetLogOps(nullptr); }
    orvtest::LogRecorder recorder;
};

static_assert(!std::is_base_of_v<std::exception, HostException>,
              "handlers for std::exception must not catch host errors");

TEST(HostErrorTable, TextsOfKnownAndUnknownCodes) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "No error."},
        {10001, "Memory not allocated. Out of Memory."},
        {10002, "More allocated memory neeeded copy data."},
        {10003, "Unknown error."},
        {10004, "Error when reading from STDIN."},
        {10012, "Error when parsing JSON"},
        {10029, "Unable to get corresponding platform configuration from the library config file."},
        {10039, "Error when extraction zib package of library files."},
        {10049, "Unable to get array length when parsign function parametesrs to CInvoke call."},
        {10050,
         "Expected array value according the parameter definition, but it is not. When trying to "
         "initialize values to CInvoke call."},
        {10053, "Unable to parse output type of the function which shoud be call through CInvoke."},
        {10060, "nable to load app config file."},
        {10069, "Unable to create backup or copy binaries"},
        {10071, "Cannot obtain process ID using GetNamedPipeServerProcessId"},
        {10072, "Error when checking security"},
        {10000, "Unspecified error"},
        {10073, "Unspecified error"},
        {10081, "Unspecified error"},
        {-1, "Unspecified error"},
        {1, "Unspecified error"},
        {101, "Unspecified error"},
    };
    // GetErrorDescription returns a copy allocated with new[], released here through
    // unique_ptr<char[]>. Codes outside the table, such as 10000, 10073, -1 and 101, fall back to
    // "Unspecified error".
    for (const Case& c : cases) {
        EXPECT_STREQ(host::HostErrorText(c.code), c.text) << c.code;
        std::unique_ptr<char[]> copy(host::GetErrorDescription(c.code));
        EXPECT_STREQ(copy.get(), c.text) << c.code;
    }
    // Every code of the table has its own text.
    for (int code = 10001; code <= 10072; ++code)
        EXPECT_STRNE(host::HostErrorText(code), "Unspecified error") << code;
}

TEST_F(HostExceptionTest, TextWithAndWithoutMessage) {
    struct Case {
        int code;
        const char* message;
        std::string text;
    } cases[] = {
        {10081, "unable to decode base64 message",
         "Description: Unspecified error   Message: unable to decode base64 message"},
        {10003, "", "Description: Unknown error.   "},
        {10003, nullptr, "Description: Unknown error.   "},
        {0, "done", "Description: No error.   Message: done"},
    };
    // GetText is "Description: " plus the description plus three spaces, with "Message: " and the
    // message added only when the message is non-empty. A null message counts as empty, so 10003
    // with nullptr gives "Description: Unknown error.   ".
    for (const Case& c : cases) {
        HostException e(c.code, c.message);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetMessage(), c.message ? c.message : "");
        EXPECT_EQ(e.GetDescription(), host::HostErrorText(c.code));
        EXPECT_EQ(e.GetText(), c.text);
        EXPECT_EQ(host::Base64Decode(e.GetTextBase64()), c.text);
    }
}

// The log line differs from GetText: ". Message: " follows the description even when the message
// is empty. The UTF-8 message bytes show up in the wide log text as the letter they encode.
TEST_F(HostExceptionTest, LogsOnceWhenCreated) {
    { HostException e(10003, ""); }
    { HostException e(10004, "pipe closed: caf\xc3\xa9"); }
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].logger, L"HostException");
    EXPECT_EQ(entries[0].level, 'E');
    EXPECT_EQ(entries[0].text, L"Description: Unknown error.. Message: ");
    EXPECT_EQ(entries[1].text,
              L"Description: Error when reading from STDIN.. Message: pipe closed: café");
}

// If HostException derived from std::exception, the first handler would catch it and the test
// would fail.
TEST_F(HostExceptionTest, ThrowLogsOnceAndIsCaughtByReference) {
    int caught = 0;
    try {
        host::ThrowHostException(10017, std::string("key missing"));
    } catch (const std::exception&) {
        ADD_FAILURE() << "caught as std::exception";
    } catch (const HostException& e) {
        caught = e.GetCode();
        HostException handedOver = e;  // the worker hands a copy to the main thread
        EXPECT_EQ(handedOver.GetText(), e.GetText());
    }
    EXPECT_EQ(caught, 10017);
    try {
        host::ThrowHostException(10009, "bad");
    } catch (HostException& e) {
        EXPECT_EQ(e.GetMessage(), "bad");
    }
    EXPECT_EQ(recorder.Entries().size(), 2u);
    // Each exception and each copy made its own logger.
    EXPECT_EQ(recorder.Created().size(), 3u);
}

// Destroying the original before reading the copies shows that they hold their own data.
TEST_F(HostExceptionTest, CopiesAreIndependent) {
    auto first = std::make_unique<HostException>(10031, "signature");
    HostException copy(*first);
    HostException assigned(0, nullptr);
    assigned = *first;
    first.reset();
    for (const HostException* e : {&copy, &assigned}) {
        EXPECT_EQ(e->GetCode(), 10031);
        EXPECT_EQ(e->GetMessage(), "signature");
        EXPECT_EQ(e->GetDescription(), "Unable to parse signed config file of the library.");
    }
    // Self-assignment must leave the values unchanged.
    assigned = assigned;
    EXPECT_EQ(assigned.GetCode(), 10031);
    // The two entries come from *first and from assigned's own construction with code 0.
    EXPECT_EQ(recorder.Entries().size(), 2u);  // the copies did not log
}

// The message holds a byte that is not UTF-8. Base64 carries the raw bytes through unchanged, with
// no replacement character.
TEST_F(HostExceptionTest, Base64KeepsTheMessageBytes) {
    HostException e(10006, "lib\xc5\xbe\xff.so");
    std::string expected = "Description: Error when loading DLL.   Message: lib\xc5\xbe\xff.so";
    EXPECT_EQ(e.GetTextBase64(),
              host::Base64Encode(reinterpret_cast<const unsigned char*>(expected.data()),
                                 static_cast<unsigned>(expected.size())));
    EXPECT_EQ(host::Base64Decode(e.GetTextBase64()), expected);
}

}  // namespace
