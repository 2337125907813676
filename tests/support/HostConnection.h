// Drives the real host program the way a browser does: the host's stdin and
// stdout on two pipes, frames in both directions, every read bounded in time
// and the child killed when the connection goes away.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// JSON text and Base64 come from these, independent of the host's own.
#include "support/JsonText.h"
#include "support/TestEncoding.h"
#include "support/TestFiles.h"

namespace orvtest {

using namespace std::chrono_literals;

// A private data root and registry for one host: the test program itself is
// named as a trusted browser, so that the host's caller check passes.
class HostSandbox {
  public:
    HostSandbox();
    ~HostSandbox();
    HostSandbox(const HostSandbox&) = delete;
    HostSandbox& operator=(const HostSandbox&) = delete;

    const std::string& Root() const { return root_; }
    std::string DataRoot() const { return root_ + "/data"; }
    std::string RegistryDir() const { return root_ + "/registry"; }
    // The host's log file.
    std::string LogPath() const { return DataRoot() + "/Orv BrenmarHost/log.txt"; }
    std::string ReadLog() const;
    // Appends lines to the machine hive (sections and values in .reg form).
    void AddMachineSettings(const std::string& lines);
    // A copy of the built host in "program" below the root, with the update
    // answers' schemas beside it, for an update to replace; returns its path.
    std::string InstallHost() const;
    // ORV_PROGRAMDATA and ORV_REGISTRY_DIR for the host.
    std::vector<std::pair<std::string, std::string>> Environment() const;

  private:
    orvtest::TempFolder folder_{"orv-host"};
    std::string root_;
};

struct HostOptions {
    std::string program;                                           // the host binary
    std::vector<std::string> arguments;                            // after argv[0]
    std::vector<std::pair<std::string, std::string>> environment;  // added to ours
    std::string stderrPath;  // the host's stderr; /dev/null when empty
};

class HostConnection {
  public:
    explicit HostConnection(const HostOptions& options);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // One frame around `text`; false when the host no longer reads.
    bool Send(const std::string& text);
    // Bytes as they are, no frame around them.
    bool SendRaw(const std::string& bytes);
    // The browser closes its end of the host's stdin.
    void CloseInput();

    // The next frame's text; nothing when none arrives within `limit` or the
    // host closed its stdout.
    std::optional<std::string> Read(std::chrono::milliseconds limit = 20s);
    std::optional<Json::Value> ReadJson(std::chrono::milliseconds limit = 20s);

    // Collects one whole response: confirms every chunk, answers "extensionID"
    // directives with `extensionId`, and returns the decoded response text.
    // Any other message (an "error", say) ends it: it is kept in LastMessage().
    std::optional<std::string> ReadResponse(const std::string& extensionId = "test-extension",
                                            std::chrono::milliseconds limit = 30s);
    const Json::Value& LastMessage() const { return last_; }

    // The exit code; -1 when the host has not ended within `limit` (it is
    // then killed), 128 + n for a signal n.
    int Wait(std::chrono::milliseconds limit = 30s);

  private:
    pid_t pid_ = -1;
    int toHost_ = -1;
    int fromHost_ = -1;
    std::string pending_;
    Json::Value last_;
    std::optional<int> exitCode_;
};

// {"id":<id>,"type":"call","content":<base64 of description>}; `id` is JSON.
std::string CallMessage(const std::string& idJson, const Json::Value& description);
// A call description as a page writes it, returning "int".
Json::Value LibraryCall(const std::string& library, const std::string& function,
                        const Json::Value& inParams, const Json::Value& values,
                        const Json::Value& outParams);
// A call description of a host function without parameters.
Json::Value HostFunctionCall(const std::string& function);
std::string ConfirmMessage(const std::string& idJson, int number, int length);
std::string CloseDirective();
std::string ExtensionIdAnswer(const std::string& extensionId);

// The built host program.
std::string HostProgram();

}  // namespace orvtest
