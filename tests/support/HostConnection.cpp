/*
 * Sets up a private sandbox for the host program, starts the host on two pipes and exchanges
 * length-framed JSON messages with it. HostSandbox makes a temporary root holding a data folder
 * and a registry folder, and appends machine-hive settings there. Its Environment pairs point the
 * spawned host at these folders. HostConnection writes frames to the host's stdin and buffers its
 * stdout in pending_ until a whole frame is present; ReadJson and ReadResponse build on Read. The
 * destructor closes both pipe ends and kills the child unless Wait has already recorded an exit
 * code.
 */
#include "support/HostConnection.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/Processes.h"
#include "platform/Spawn.h"
#include "support/Descriptors.h"

namespace orvtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- HostSandbox -----------------------------------------------------------

HostSandbox::HostSandbox() : root_(folder_.Path()) {
    // The machine hive counts only in folders nobody but root may write.
    chmod(root_.c_str(), 0755);
    // Both folders must exist before AddMachineSettings, which opens a file inside RegistryDir.
    fs::create_directories(DataRoot());
    fs::create_directories(RegistryDir());
    // An explicit mode, so the umask cannot leave the registry folder group- or world-writable.
    chmod(RegistryDir().c_str(), 0755);
    AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost\\TrustedBrowsers]\n\"Test\"=\"" +
                       orv::platform::ExecutablePath() + "\"\n");
    // The start-up update check runs, but asks no server unless a test
    // names one.
    AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"Environment\"=\"noupgrade\"\n");
}

HostSandbox::~HostSandbox() = default;

void HostSandbox::AddMachineSettings(const std::string& lines) {
    const std::string path = RegistryDir() + "/HKLM.reg";
    // The temporary stream appends after earlier sections and is flushed and closed at the end of
    // the statement; the chmod gives a newly created file a fixed mode whatever the umask.
    std::ofstream(path, std::ios::app) << lines;
    chmod(path.c_str(), 0644);
}

std::string HostSandbox::InstallHost() const {
    const std::string folder = root_ + "/program";
    fs::create_directories(folder);
    // With default options copy_file throws when the target already exists, so a second
    // InstallHost on the same sandbox fails here.
    fs::copy_file(HostProgram(), folder + "/ORVBrenmarHost");
    fs::copy(ORV_RELAXNG_DIR, folder + "/RelaxNG", fs::copy_options::recursive);
    return folder + "/ORVBrenmarHost";
}

std::string HostSandbox::ReadLog() const { return orvtest::ReadFile(LogPath()); }

std::vector<std::pair<std::string, std::string>> HostSandbox::Environment() const {
    return {{"ORV_PROGRAMDATA", DataRoot()}, {"ORV_REGISTRY_DIR", RegistryDir()}};
}

// --- HostConnection --------------------------------------------------------

HostConnection::HostConnection(const HostOptions& options) {
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end from surviving an exec, so no other spawned process holds the
    // host's pipes open.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    orv::platform::SpawnOptions spawn;
    spawn.argv = {options.program};
    spawn.argv.insert(spawn.argv.end(), options.arguments.begin(), options.arguments.end());
    std::map<std::string, std::string> changes;
    // Names are keys of the map, so a later pair with the same name replaces an earlier one; the
    // fixture's own entries come after the sandbox's and win.
    for (const auto& [name, value] : options.environment) changes[name] = value;
    spawn.environment = orv::platform::EnvironmentWith(changes);
    spawn.stdIn = orv::platform::ChildFd::From(in[0]);
    spawn.stdOut = orv::platform::ChildFd::From(out[1]);
    spawn.stdErr =
        options.stderrPath.empty()
            ? orv::platform::ChildFd::Null()
            : orv::platform::ChildFd::File(options.stderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    spawn.closeOthers = false;
    const orv::platform::SpawnResult started = orv::platform::Spawn(spawn);
    // The parent's copies of the child's ends are closed on every path. Otherwise the host would
    // never see end of input after CloseInput, and Read would never see end of output while this
    // process still held the write end.
    close(in[0]);
    close(out[1]);
    // On failure pid_ stays -1, so Started() is false and both descriptors stay -1; SendRaw then
    // returns false and Read returns nothing.
    if (!started) {
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = started.pid;
    toHost_ = in[1];
    fromHost_ = out[0];
}

HostConnection::~HostConnection() {
    CloseInput();
    if (fromHost_ >= 0) close(fromHost_);
    // A child whose exit Wait has already recorded is not killed again.
    if (pid_ > 0 && !exitCode_) {
        orv::platform::KillChild(pid_);
    }
}

bool HostConnection::SendRaw(const std::string& bytes) {
    return toHost_ >= 0 && WriteAll(toHost_, bytes.data(), bytes.size());
}

bool HostConnection::Send(const std::string& text) {
    const auto size = static_cast<uint32_t>(text.size());
    // A 32-bit little-endian length comes first, e.g. 300 bytes gives 2C 01 00 00 followed by the
    // text.
    std::string frame{static_cast<char>(size), static_cast<char>(size >> 8),
                      static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    frame += text;
    return SendRaw(frame);
}

void HostConnection::CloseInput() {
    if (toHost_ >= 0) close(toHost_);
    toHost_ = -1;
}

std::optional<std::string> HostConnection::Read(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Frames already buffered are returned before polling, so a second frame that arrived with
        // the first read needs no further wait.
        if (pending_.size() >= 4) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.data());
            // Reading through unsigned char stops bytes above 127 from sign-extending, and the
            // cast on the top byte keeps the shift by 24 out of int overflow.
            const uint32_t size = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                  (static_cast<uint32_t>(bytes[3]) << 24);
            if (pending_.size() >= 4 + static_cast<size_t>(size)) {
                std::string text = pending_.substr(4, size);
                pending_.erase(0, 4 + static_cast<size_t>(size));
                return text;
            }
        }
        if (fromHost_ < 0) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A partly received frame stays in pending_ and is completed by a later Read.
        if (left.count() <= 0) return std::nullopt;
        pollfd watch{fromHost_, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[1 << 16];
        ssize_t got = read(fromHost_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // On end of file or a read error the loop goes on, so any frames still buffered are
        // returned before the check on fromHost_ ends with nothing.
        if (got <= 0) {
            close(fromHost_);
            fromHost_ = -1;
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<Json::Value> HostConnection::ReadJson(std::chrono::milliseconds limit) {
    std::optional<std::string> text = Read(limit);
    if (!text) return std::nullopt;
    // last_ holds every message read, so after a failed ReadResponse LastMessage() shows the
    // message that ended it.
    last_ = ParseJsonText(*text);
    return last_;
}

std::optional<std::string> HostConnection::ReadResponse(const std::string& extensionId,
                                                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string base64;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each read gets only the time still left, so `limit` bounds the whole response across all
        // its chunks.
        std::optional<Json::Value> message = ReadJson(left);
        if (!message || !message->isObject()) return std::nullopt;
        const std::string type = (*message)["type"].asString();
        if (type == "directive" && (*message)["content"] == "extensionID") {
            Send(ExtensionIdAnswer(extensionId));
            continue;
        }
        // The Base64 pieces are joined and decoded only once, after the last chunk.
        if (type != "response") return std::nullopt;
        base64 += (*message)["content"].asString();
        const int number = (*message)["number"].asInt();
        const int length = (*message)["length"].asInt();
        // A chunk whose number is below its length is confirmed and more are awaited. With length
        // 3, chunks 1 and 2 loop back here, and 3 finishes the response.
        if (number < length) {
            Send(ConfirmMessage(JsonText((*message)["id"]), number, length));
            continue;
        }
        // The last chunk is confirmed as well, so the host drops the response.
        Send(ConfirmMessage(JsonText((*message)["id"]), number, length));
        return FromBase64(base64);
    }
}

int HostConnection::Wait(std::chrono::milliseconds limit) {
    // The recorded code is returned again without waiting on a child that has already been reaped.
    if (exitCode_) return *exitCode_;
    if (pid_ <= 0) return -1;
    if (const std::optional<int> status = orv::platform::WaitChildFor(pid_, limit)) {
        exitCode_ = orv::platform::ExitCodeOf(*status);
        return *exitCode_;
    }
    // After a timeout the child is killed and -1 is recorded, so neither a later Wait nor the
    // destructor acts on this pid again.
    orv::platform::KillChild(pid_);
    exitCode_ = -1;
    return -1;
}

// --- messages --------------------------------------------------------------

std::string CallMessage(const std::string& idJson, const Json::Value& description) {
    // idJson is inserted as it stands, so the caller passes JSON text such as 1 or "a" with its
    // quotes.
    return "{\"id\":" + idJson + ",\"type\":\"call\",\"content\":\"" +
           Base64(JsonText(description)) + "\"}";
}

Json::Value LibraryCall(const std::string& library, const std::string& function,
                        const Json::Value& inParams, const Json::Value& values,
                        const Json::Value& outParams) {
    Json::Value call;
    call["library"] = library;
    call["function"]["name"] = function;
    call["function"]["return"] = "int";
    call["function"]["inParams"] = inParams;
    call["function"]["inParamsVal"] = values;
    call["function"]["outParams"] = outParams;
    return call;
}

Json::Value HostFunctionCall(const std::string& function) {
    // The same empty array serves as in-parameters, their values and out-parameters.
    const Json::Value none(Json::arrayValue);
    return LibraryCall("ORVBrenmarHost", function, none, none, none);
}

std::string ConfirmMessage(const std::string& idJson, int number, int length) {
    return "{\"id\":" + idJson + ",\"type\":\"confirm\",\"number\":" + std::to_string(number) +
           ",\"length\":" + std::to_string(length) + "}";
}

std::string CloseDirective() { return "{\"type\":\"directive\",\"content\":\"close\"}"; }

std::string ExtensionIdAnswer(const std::string& extensionId) {
    Json::Value answer;
    answer["type"] = "directive";
    answer["content"]["extensionID"] = extensionId;
    return JsonText(answer);
}

std::string HostProgram() { return ORV_HOST_PROGRAM; }

}  // namespace orvtest
