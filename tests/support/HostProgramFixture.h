// The real host program on two pipes, as a browser starts it, with a data
// root and a registry of its own; a sanitizer's report in any host the test
// started fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/HostConnection.h"
#include "support/TestFiles.h"

namespace orvtest {

// The origin a browser passes for the test extension.
inline constexpr char kTestExtensionOrigin[] =
    "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// How one host of a test starts.
struct HostStart {
    std::string program;                                           // the built host when empty
    std::vector<std::string> arguments{kTestExtensionOrigin};      // after the program
    std::vector<std::pair<std::string, std::string>> environment;  // added to the sandbox's
    // False for a host that is to die of a signal: a sanitizer reports the
    // death itself, so its stderr goes nowhere.
    bool keepStderr = true;
};

// Error codes and their table texts as the error message carries them.
inline std::string ErrorText(const Json::Value& message) {
    return FromBase64(message["content"].asString());
}

class HostProgramFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        const std::string text = ReadFile(StderrPath());
        // A sanitizer's report in the host is a failure even where the exit
        // code it leaves is the one expected.
        for (const char* mark : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(text.find(mark), std::string::npos) << mark << " in:\n" << text;
        if (!HasFailure()) return;
        if (!text.empty()) std::cerr << "host stderr:\n" << text << "\n";
        if (showLogOnFailure_) std::cerr << "host log:\n" << sandbox_.ReadLog() << "\n";
    }

    // Every host of the test writes its stderr here, one after the other.
    std::string StderrPath() const { return sandbox_.Root() + "/stderr.txt"; }

    std::unique_ptr<HostConnection> Start(const HostStart& start = {}) {
        HostOptions options;
        options.program = start.program.empty() ? HostProgram() : start.program;
        options.arguments = start.arguments;
        options.environment = sandbox_.Environment();
        options.environment.insert(options.environment.end(), start.environment.begin(),
                                   start.environment.end());
        if (start.keepStderr) options.stderrPath = StderrPath();
        auto host = std::make_unique<HostConnection>(options);
        EXPECT_TRUE(host->Started());
        return host;
    }

    // A served call shows that the caller check is behind the host: the
    // browser's ends of the pipes count only until then.
    void ExpectServing(HostConnection& host) {
        ASSERT_TRUE(host.Send(CallMessage("1", HostFunctionCall("InitHost"))));
        ASSERT_TRUE(host.ReadResponse().has_value()) << JsonText(host.LastMessage());
    }

    // The one message after which the host must end with exit code 1.
    void ExpectError(HostConnection& host, int code) {
        std::optional<Json::Value> error = host.ReadJson();
        ASSERT_TRUE(error.has_value()) << "no error message";
        EXPECT_EQ((*error)["type"], "error");
        EXPECT_EQ((*error)["number"].asInt(), code) << ErrorText(*error);
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_FALSE(host.Read(200ms).has_value()) << "more than one message after the error";
    }

    HostSandbox sandbox_;
    // The host's log as well, for tests whose failures the log explains.
    bool showLogOnFailure_ = false;
};

// Machine settings of the product key.
inline std::string Dword(const char* name, unsigned long value) {
    char text[80];
    std::snprintf(text, sizeof text, "\"%s\"=dword:%08lx\n", name, value);
    return text;
}

// A host function whose response is large: the parameter types travel back
// in the response, and an array length may carry leading zeros.
inline Json::Value LargeResponseCall() {
    Json::Value call = HostFunctionCall("GetUsbSupport");
    call["function"]["inParams"].append("int[" + std::string(1600000, '0') + "1]");
    call["function"]["inParamsVal"].append(Json::Value(Json::arrayValue));
    call["function"]["outParams"].append("p1 int* int");
    return call;
}

}  // namespace orvtest
