// The real host program, started on two pipes as a browser starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "platform/Spawn.h"
#include "support/HostProgramFixture.h"

namespace {

using namespace orvtest;

// Adds nothing to HostProgramFixture; each test launches the real host with Start and checks its
// frames, exit code, stderr and the sandbox's log.
class HostProgram : public HostProgramFixture {};

// After a close directive the host exits with 0, and a read with a 200 ms limit finds no further
// frame.
TEST_F(HostProgram, CloseEndsWithExitCodeZero) {
    auto host = Start();
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_FALSE(host->Read(200ms).has_value());
}

// Run by hand on a terminal, the host says on stderr who starts it and why
// it ended; the terminal gets nothing binary, no frame. On a browser's pipes
// stderr gets nothing of that.
TEST_F(HostProgram, OnATerminalStderrSaysWhoStartsTheHostAndNoFrameIsWritten) {
    const std::string notice =
        "ORVBrenmarHost: started by a browser through native messaging; see the README\n";
    for (const bool inputIsTerminal : {true, false}) {
        SCOPED_TRACE(inputIsTerminal ? "stdin and stdout a terminal" : "stdout a terminal");
        // openpty returns a pseudo-terminal pair: the child writes to the terminal side, and the
        // master side reads what a terminal would have shown.
        int master = -1, terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        std::vector<std::string> env;
        // The child gets only the sandbox's variables plus a fixed PATH, with "--help" as its
        // argument.
        for (const auto& [name, value] : sandbox_.Environment()) env.push_back(name + "=" + value);
        env.push_back("PATH=/usr/bin:/bin");
        const std::string errors = sandbox_.Root() + "/terminal-stderr.txt";
        orv::platform::SpawnOptions options;
        options.argv = {orvtest::HostProgram(), "--help"};
        options.environment = env;
        // In the second round stdin is /dev/null and only stdout is a terminal, which is still
        // enough for the notice.
        options.stdIn = inputIsTerminal ? orv::platform::ChildFd::From(terminal)
                                        : orv::platform::ChildFd::File("/dev/null", O_RDONLY);
        options.stdOut = orv::platform::ChildFd::From(terminal);
        options.stdErr = orv::platform::ChildFd::File(errors, O_WRONLY | O_CREAT | O_TRUNC);
        const pid_t pid = orv::platform::Spawn(options).pid;
        // The parent closes its copy of the terminal side so the child holds the only one; once
        // the child exits, the master's reads end instead of waiting.
        close(terminal);
        ASSERT_GT(pid, 0);
        const std::optional<int> waited = orv::platform::WaitChild(pid);
        ASSERT_TRUE(waited);
        const int status = *waited;
        // What reached the terminal, read until the closed side says so.
        std::string shown;
        // Non-blocking, because the child has already exited: the loop stops on end of data or on
        // an error rather than hanging.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, got);
        close(master);
        // The caller check still refuses it.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string said = ReadFile(errors);
        EXPECT_EQ(said.substr(0, notice.size()), notice);
        // The reason the host ended goes to stderr as a numbered error line, and no JSON frame
        // goes there.
        EXPECT_NE(said.find("ORVBrenmarHost: error 10072: "), std::string::npos) << said;
        EXPECT_EQ(said.find("\"type\""), std::string::npos) << said;
        // Every byte the terminal received must be printable ASCII or a line break, so a frame's
        // binary length prefix cannot have reached it.
        for (const char c : shown)
            EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n')
                << "byte " << int(c) << " in " << shown;
        EXPECT_EQ(shown.find("\"type\""), std::string::npos) << shown;
    }

    // The same host started on the fixture's pipes writes neither the notice nor an error line to
    // stderr.
    auto host = Start();
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
    const std::string said = ReadFile(StderrPath());
    EXPECT_EQ(said.find("native messaging"), std::string::npos);
    EXPECT_EQ(said.find("ORVBrenmarHost: error"), std::string::npos);
}

TEST_F(HostProgram, EndOfInputIsOneErrorAndExitCodeOne) {
    auto host = Start();
    ExpectServing(*host);
    // Input ends with no frame at all; the expected answer is error 10004, and the log records
    // that the loop is finished.
    host->CloseInput();
    ExpectError(*host, 10004);
    EXPECT_NE(sandbox_.ReadLog().find("main: error message send. Finishing the loop."),
              std::string::npos);
}

TEST_F(HostProgram, EndOfInputInsideAFrameIsError10004) {
    auto host = Start();
    ExpectServing(*host);
    // The little-endian length prefix 0x20 promises 32 bytes of text, but only the 8 bytes of
    // {"type": follow before input ends.
    ASSERT_TRUE(host->SendRaw(std::string("\x20\x00\x00\x00{\"type\":", 12)));
    host->CloseInput();
    ExpectError(*host, 10004);
}

TEST_F(HostProgram, HostVersionCallIsAnswered) {
    auto host = Start();
    ASSERT_TRUE(host->Send(CallMessage("17", HostFunctionCall("InitHost"))));
    std::optional<std::string> response = host->ReadResponse();
    // If no response arrives, the last message read is printed instead.
    ASSERT_TRUE(response.has_value()) << JsonText(host->LastMessage());
    Json::Value value = ParseJsonText(*response);
    EXPECT_EQ(value["type"], "response");
    EXPECT_EQ(value["function"]["name"], "InitHost");
    EXPECT_EQ(value["function"]["returnVal"].asInt(), 0);
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
}

// Lines logged after the last frame reach the file while the host waits for
// the browser, without a later frame or the end of the run.
TEST_F(HostProgram, LinesReachTheLogWhileTheHostWaits) {
    auto host = Start();
    ASSERT_TRUE(host->Send(CallMessage("5", HostFunctionCall("InitHost"))));
    // Reading the response confirms its chunk.
    ASSERT_TRUE(host->ReadResponse().has_value()) << JsonText(host->LastMessage());
    // Polls the log for up to 10 seconds in steps of 20 ms; the line has to appear while the host
    // sits waiting for input, so the log is written out without a further frame.
    const char kConfirmed[] = "all responses were confirmed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sandbox_.ReadLog().find(kConfirmed) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(sandbox_.ReadLog().find(kConfirmed), std::string::npos);
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
}

TEST_F(HostProgram, ConfirmationsReleaseAResponseChunkByChunk) {
    auto host = Start();
    ASSERT_TRUE(host->Send(CallMessage("9", LargeResponseCall())));
    std::map<int, std::string> pieces;
    auto chunk = [&](int number) {
        std::optional<Json::Value> message = host->ReadJson();
        EXPECT_TRUE(message.has_value()) << "no chunk " << number;
        if (!message) return;
        EXPECT_EQ((*message)["type"], "response");
        EXPECT_TRUE((*message)["id"].isInt());
        EXPECT_EQ((*message)["id"].asInt(), 9);
        // Every chunk of this response carries the id as the integer 9, a length of 3 and its own
        // number counted from 1.
        EXPECT_EQ((*message)["length"].asInt(), 3);
        EXPECT_EQ((*message)["number"].asInt(), number);
        const std::string content = (*message)["content"].asString();
        // Contents are at most 999500 characters, and chunks 1 and 2 are exactly that long, so
        // chunk 3 holds whatever remains.
        EXPECT_LE(content.size(), 999500u);
        if (number < 3) {
            EXPECT_EQ(content.size(), 999500u);
        }
        pieces[number] = content;
    };
    chunk(1);
    // Nothing more until chunk 1 is confirmed.
    EXPECT_FALSE(host->Read(300ms).has_value());
    // ConfirmMessage takes an id, a chunk number and a length; confirming chunk 1 releases chunk
    // 2.
    ASSERT_TRUE(host->Send(ConfirmMessage("9", 1, 3)));
    chunk(2);
    // A repeated confirmation gets the chunk at the front again.
    ASSERT_TRUE(host->Send(ConfirmMessage("9", 1, 3)));
    chunk(2);
    // "length" is not compared, as long as it is not below "number".
    ASSERT_TRUE(host->Send(ConfirmMessage("\"9\"", 2, 7)));
    // The confirmation above sent the id as the string "9", yet it matched the response for the
    // number 9 and released chunk 3.
    chunk(3);
    ASSERT_TRUE(host->Send(ConfirmMessage("9", 3, 3)));
    // Once the last chunk is confirmed, nothing further is sent.
    EXPECT_FALSE(host->Read(300ms).has_value());

    // The three contents joined in order form one base64 text, which decodes to the JSON of the
    // whole response.
    Json::Value response = ParseJsonText(FromBase64(pieces[1] + pieces[2] + pieces[3]));
    EXPECT_EQ(response["type"], "response");
    EXPECT_EQ(response["function"]["name"], "GetUsbSupport");
    EXPECT_EQ(response["function"]["inParams"][0].asString().size(), 1600006u);

    // The response is gone once its last chunk is confirmed.
    ASSERT_TRUE(host->Send(ConfirmMessage("9", 3, 3)));
    // Confirming the last chunk a second time finds no response and gets error 10014.
    ExpectError(*host, 10014);
}

TEST_F(HostProgram, ConfirmNumberAboveLengthIsError10014) {
    auto host = Start();
    ASSERT_TRUE(host->Send(CallMessage("4", LargeResponseCall())));
    ASSERT_TRUE(host->ReadJson().has_value());
    // Number 3 with length 2 is refused because the number exceeds the length, even though the
    // response really has three chunks.
    ASSERT_TRUE(host->Send(ConfirmMessage("4", 3, 2)));
    ExpectError(*host, 10014);
}

TEST_F(HostProgram, PageChosenIdsCannotReshapeTheChunk) {
    auto host = Start();
    // An id that tries to add a member of its own.
    const std::string id = "\"1,\\\"type\\\":\\\"error\"";
    ASSERT_TRUE(host->Send(CallMessage(id, HostFunctionCall("InitHost"))));
    // InitHost asks for the extension id first.
    ASSERT_TRUE(host->ReadJson().has_value());
    ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
    std::optional<std::string> text = host->Read();
    ASSERT_TRUE(text.has_value());
    Json::Value chunk = ParseJsonText(*text);
    ASSERT_TRUE(chunk.isObject()) << *text;
    EXPECT_EQ(chunk["id"], "1,\"type\":\"error");
    EXPECT_EQ(chunk["type"], "response");
    ASSERT_TRUE(host->Send(ConfirmMessage(id, 1, 1)));
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
}

// A page's ids are often random integers up to 2^53 - 1: the response must
// carry the id as the number the page holds.
TEST_F(HostProgram, IdsABrowserHoldsExactlyComeBackAsNumbers) {
    auto host = Start();
    // 4503599627370497 is 2^52 + 1 and 9007199254740991 is 2^53 - 1, both exact in a double. The
    // quoted one is a string holding an exact integer, which must still come back as a number. The
    // third id covers the negative side.
    for (const char* id : {"4503599627370497", "\"9007199254740991\"", "-1000000000000001"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(host->Send(CallMessage(id, HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host->ReadJson().has_value());
        ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
        std::optional<Json::Value> chunk = host->ReadJson();
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ((*chunk)["type"], "response");
        EXPECT_TRUE((*chunk)["id"].isIntegral()) << JsonText(*chunk);
        // Strips the quotes from a string id so its digits compare with the number that comes
        // back.
        const std::string digits =
            std::string(id).find('"') == 0 ? std::string(id + 1, std::strlen(id) - 2) : id;
        EXPECT_EQ(std::to_string((*chunk)["id"].asLargestInt()), digits);
        // Confirms with the id in the form the host sent it back.
        ASSERT_TRUE(host->Send(ConfirmMessage(JsonText((*chunk)["id"]), 1, 1)));
    }
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
}

// Ids that came as numbers go back as those numbers, in the text jsoncpp's
// writer gives them; ids that came as strings other than exact integers go
// back as strings.
TEST_F(HostProgram, IdsComeBackAsTheKindOfValueTheyCameAs) {
    // 1e21 comes back in jsoncpp's form 1e+21, and 0.1 with 17 significant digits.
    // 1152921504606846976 (2^60) and -9007199254740993 stay exact integers because they came as
    // numbers. The string "9007199254740993", one past 2^53 and so not exact in a double, stays a
    // string.
    const struct {
        const char* sent;
        const char* echoed;
    } cases[] = {
        {"1.5", "1.5"},
        {"1e21", "1e+21"},
        {"1152921504606846976", "1152921504606846976"},
        {"-9007199254740993", "-9007199254740993"},
        {"0.1", "0.10000000000000001"},
        {"\"1.5\"", "\"1.5\""},
        {"\"abc\"", "\"abc\""},
        {"\"9007199254740993\"", "\"9007199254740993\""},
    };
    auto host = Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        ASSERT_TRUE(host->Send(CallMessage(c.sent, HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host->ReadJson().has_value());
        ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
        std::optional<std::string> chunk = host->Read();
        ASSERT_TRUE(chunk.has_value());
        // The id must be the first member, written exactly as given here, with type right after
        // it.
        EXPECT_EQ(chunk->rfind(std::string("{\"id\":") + c.echoed + ",\"type\":\"response\",", 0),
                  0u)
            << *chunk;
        // Confirms with the id exactly as it was sent.
        ASSERT_TRUE(host->Send(ConfirmMessage(c.sent, 1, 1)));
    }
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
}

// What jsoncpp's classic reader refuses ends the host: trailing commas, a
// member after a comment and a byte-order mark, in a frame, a directive's
// text or a call's description (whose failure comes after the extension id
// is answered); an integer beyond the int range reads as unsigned.
TEST_F(HostProgram, TextsTheClassicReaderRefusesEndTheHost) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string description = JsonText(HostFunctionCall("InitHost"));
    const struct {
        const char* what;
        std::string frame;
        int code;
        const char* text;  // in the error's text
        // Marks call frames whose description is parsed only after the host's extension-id request
        // is answered, so the test must answer that request before the error comes.
        bool afterExtensionId = false;
    } cases[] = {
        {"trailing comma in a frame", R"({"type":"directive","content":"close",})", 10012,
         "PreParse: unable to preparse document from string"},
        {"member after a comment", "{\"type\":\"directive\",\"content\":\"close\" // c\n\"x\"}",
         10012, "PreParse: unable to preparse document from string"},
        {"trailing comma in an array", R"({"type":"confirm","id":[1,],"number":1})", 10012,
         "PreParse: unable to preparse document from string"},
        {"trailing comma in a directive's text",
         R"({"type":"directive","content":"{\"extensionID\":\"abc\",}"})", 10012,
         "PreParse: unable to preparse document from string"},
        {"byte-order mark before a directive's text",
         "{\"type\":\"directive\",\"content\":\"" + bom + "{\\\"extensionID\\\":\\\"abc\\\"}\"}",
         10012, "PreParse: unable to preparse document from string"},
        {"trailing comma in a description",
         R"({"id":1,"type":"call","content":")" +
             Base64(description.substr(0, description.size() - 1) + ",}") + "\"}",
         10012, "Parse: unable to parse document from string", true},
        {"byte-order mark before a description",
         R"({"id":1,"type":"call","content":")" + Base64(bom + description) + "\"}", 10012,
         "Parse: unable to parse document from string", true},
        {"confirm number beyond the int range",
         R"({"type":"confirm","id":1,"number":2147483648,"length":1})", 10003,
         "standart exception: LargestUInt out of Int range"},
    };
    // Each case gets a fresh host because each one ends the host with exit code 1. The last case
    // uses 2147483648, which is 2^31, one past the largest int. Read as unsigned, its conversion
    // to int throws, giving 10003 rather than a parse error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = Start();
        ASSERT_TRUE(host->Send(c.frame));
        if (c.afterExtensionId) {
            std::optional<Json::Value> directive = host->ReadJson();
            ASSERT_TRUE(directive.has_value());
            EXPECT_EQ((*directive)["content"], "extensionID");
            ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
        }
        std::optional<Json::Value> error = host->ReadJson();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ((*error)["type"], "error");
        EXPECT_EQ((*error)["number"].asInt(), c.code);
        EXPECT_NE(ErrorText(*error).find(c.text), std::string::npos) << ErrorText(*error);
        EXPECT_EQ(host->Wait(), 1);
    }
}

// A directive's "extensionID" is read as text, a number as its digits; a
// directive that is no object ends the host, one without an id is only
// logged, and never with its text.
TEST_F(HostProgram, DirectivesAreReadAsTheirText) {
    // A number, a string, an object without extensionID and null are accepted. A non-object (an
    // array, a plain number or a JSON string) and an extensionID that is an object end the host.
    const struct {
        const char* content;
        const char* logged;  // null: the host ends with 10003
    } cases[] = {
        {R"({"extensionID":5})", "ProcessDirective(): extension ID received: 5"},
        {R"({"extensionID":"abcd"})", "ProcessDirective(): extension ID received: abcd"},
        {R"({"other":"secret directive text"})", "ProcessDirective(): unknown directive received"},
        {"null", "ProcessDirective(): unknown directive received"},
        {"[1]", nullptr},
        {"7", nullptr},
        {R"("[1]")", nullptr},
        {R"({"extensionID":{"a":1}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The old log is removed first, so each case checks only its own run's lines.
        std::remove(sandbox_.LogPath().c_str());
        auto host = Start();
        ASSERT_TRUE(host->Send(std::string(R"({"type":"directive","content":)") + c.content + "}"));
        if (!c.logged) {
            ExpectError(*host, 10003);
            EXPECT_NE(ErrorText(host->LastMessage()).find("standart exception: "),
                      std::string::npos);
            // The page gets the prefix first, typo included.
            EXPECT_EQ(ErrorText(host->LastMessage()).rfind("standart exception: ", 0), 0u)
                << ErrorText(host->LastMessage());
            continue;
        }
        ASSERT_TRUE(host->Send(CloseDirective()));
        EXPECT_EQ(host->Wait(), 0);
        const std::string log = sandbox_.ReadLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The text of an unknown directive must never reach the log.
        EXPECT_EQ(log.find("secret directive text"), std::string::npos);
    }
}

TEST_F(HostProgram, UnknownMessageTypeIsError10005) {
    auto host = Start();
    ASSERT_TRUE(host->Send("{\"type\":\"hello\"}"));
    ExpectError(*host, 10005);
}

TEST_F(HostProgram, ConfirmWithoutResponseIsError10014) {
    auto host = Start();
    // Confirming while no response is held gets the same error as confirming past the last chunk.
    ASSERT_TRUE(host->Send(ConfirmMessage("3", 1, 1)));
    ExpectError(*host, 10014);
}

TEST_F(HostProgram, WorkerFailureArrivesAfterTheExtensionIdIsAnswered) {
    auto host = Start();
    // The unknown function name makes the worker fail, but its error waits until the extension-id
    // request has been answered.
    Json::Value call = HostFunctionCall("NoSuchFunction");
    ASSERT_TRUE(host->Send(CallMessage("5", call)));
    std::optional<Json::Value> directive = host->ReadJson();
    ASSERT_TRUE(directive.has_value());
    // Compared after the message is written out again as JSON, so the member order of the raw
    // frame does not matter.
    EXPECT_EQ(JsonText(*directive), "{\"content\":\"extensionID\",\"type\":\"directive\"}");
    // Nothing else arrives until the browser side answers.
    EXPECT_FALSE(host->Read(300ms).has_value());
    ASSERT_TRUE(host->Send(ExtensionIdAnswer("abcdefghijklmnopabcdefghijklmnop")));
    ExpectError(*host, 10007);
}

TEST_F(HostProgram, TheUpdateFlowRunsOnlyWhenUpdatesAreEnabled) {
    // The enabled round must run first, because the settings added in the disabled round stay for
    // later starts; the log line "UpdatePending: start" appears only when updates are enabled.
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "disabled" : "enabled");
        if (disabled)
            sandbox_.AddMachineSettings(
                "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n");
        std::remove(sandbox_.LogPath().c_str());
        auto host = Start();
        ASSERT_TRUE(host->Send(CloseDirective()));
        ASSERT_EQ(host->Wait(), 0);
        EXPECT_EQ(sandbox_.ReadLog().find("UpdatePending: start") == std::string::npos, disabled);
    }
}

TEST_F(HostProgram, LogIsTrimmedAndBeginsWithTheBanner) {
    {
        // Plants a 120000-byte old log before the host starts.
        std::filesystem::create_directories(sandbox_.DataRoot() + "/Orv BrenmarHost");
        std::ofstream old(sandbox_.LogPath());
        old << std::string(120000, 'x');
    }
    auto host = Start();
    ASSERT_TRUE(host->Send(CloseDirective()));
    ASSERT_EQ(host->Wait(), 0);
    std::string log = sandbox_.ReadLog();
    // What is left of the old file, then this run's lines.
    ASSERT_GT(log.size(), 50000u);
    EXPECT_EQ(log.substr(0, 50000), std::string(50000, 'x'));
    std::string run = log.substr(50000);
    size_t firstLineEnd = run.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos);
    // The banner is the first line this run writes.
    EXPECT_NE(
        run.substr(0, firstLineEnd).find("===== ORVQuillNativeHost() logging initialized ====="),
        std::string::npos)
        << run.substr(0, 300);
    // The version line follows later in the same run.
    EXPECT_NE(run.find("Host version: '3.1.1.1'"), std::string::npos);
}

}  // namespace
