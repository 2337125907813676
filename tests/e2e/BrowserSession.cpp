/*
 * Builds a throw-away profile for Chromium or Firefox that holds the test extension and the host's
 * native-messaging manifest, then spawns the browser with a fixed environment and its output in
 * one file. Start must come first and runs once per started browser. Running polls and reaps the
 * child without blocking. Stop ends the whole process group and waits for it. ExtensionConfig
 * passes the result server's address to the extension through config.json, the same in both
 * profiles.
 */
#include "e2e/BrowserSession.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "support/TestFiles.h"
#include "support/ZipBuilder.h"

namespace orv::e2e {

namespace fs = std::filesystem;
using orvtest::ReadFile;
using orvtest::WriteFile;

namespace {

// Serves both as the manifest's name and as the manifest's file name, which is how each browser
// finds the host.
const char* const kHostName = "orv.orvbrenmar.host";
const char* const kFirefoxExtensionId = "e2e-test@orv.example";

std::string ExtensionFixture(const std::string& name) {
    return std::string(ORV_FIXTURES_DIR) + "/browser-extension/" + name;
}

// Indented text with a trailing newline, for files the browser and extension read.
std::string Json(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, value) + "\n";
}

// The part both browsers share; each profile writer adds its own allow-list field for the test
// extension.
Json::Value HostManifest(const std::string& hostPath) {
    Json::Value manifest;
    manifest["name"] = kHostName;
    manifest["description"] = "ORV Brenmar native host";
    manifest["path"] = hostPath;
    manifest["type"] = "stdio";
    return manifest;
}

// Chromium names an unpacked extension after its key: the first 128 bits of
// the SHA-256 of the key, one letter a-p per hexadecimal digit.
std::string ChromiumExtensionId() {
    Json::Value manifest;
    std::istringstream in(ReadFile(ExtensionFixture("chromium/manifest.json")));
    in >> manifest;
    std::string key = manifest["key"].asString();
    // Decoded base64 is never longer than its text, so a buffer of the key's length is enough.
    std::vector<unsigned char> der(key.size());
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
    if (n < 0) throw std::runtime_error("extension key is not base64");
    // EVP_DecodeBlock counts each trailing '=' as a zero byte in its length, so they are
    // subtracted before hashing; a key ending in "==" would otherwise hash two extra bytes.
    size_t padding = 0;
    for (size_t i = key.size(); i > 0 && key[i - 1] == '='; --i) ++padding;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der.data(), static_cast<size_t>(n) - padding, digest, &digestLength, EVP_sha256(),
               nullptr);
    std::string id;
    // Sixteen bytes give 32 letters, two per byte: 0x3f becomes "dp".
    for (int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 15));
    }
    return id;
}

}  // namespace

const char* BrowserName(BrowserKind kind) {
    return kind == BrowserKind::Chromium ? "Chromium" : "Firefox";
}

std::string BrowserExecutable(BrowserKind kind) {
    return kind == BrowserKind::Chromium ? "/usr/lib/chromium/chromium"
                                         : "/usr/lib/firefox-esr/firefox-esr";
}

BrowserSession::BrowserSession(BrowserSetup setup) : setup_(std::move(setup)) {}

// Stop does nothing for a session that never started.
BrowserSession::~BrowserSession() { Stop(); }

// The Chromium id is computed from the fixture's key on each call; the Firefox id is the constant
// that also names the .xpi file.
std::string TestExtensionId(BrowserKind kind) {
    return kind == BrowserKind::Chromium ? ChromiumExtensionId() : kFirefoxExtensionId;
}

std::string BrowserSession::ExtensionConfig() const {
    Json::Value config;
    config["server"] = setup_.serverUrl;
    return Json(config);
}

// Chromium loads the unpacked folder through --load-extension and reads host manifests from the
// profile's NativeMessagingHosts folder; allowed_origins admits only the test extension's origin.
void BrowserSession::WriteChromiumProfile() {
    const std::string extension = setup_.workDir + "/extension";
    WriteFile(extension + "/manifest.json", ReadFile(ExtensionFixture("chromium/manifest.json")));
    WriteFile(extension + "/background.js", ReadFile(ExtensionFixture("background.js")));
    WriteFile(extension + "/config.json", ExtensionConfig());

    Json::Value manifest = HostManifest(setup_.hostPath);
    manifest["allowed_origins"].append("chrome-extension://" + TestExtensionId(setup_.kind) + "/");
    WriteFile(setup_.workDir + "/profile/NativeMessagingHosts/" + kHostName + ".json",
              Json(manifest));
}

void BrowserSession::WriteFirefoxProfile() {
    const std::string profile = setup_.workDir + "/profile";
    // These preferences let Firefox enable the unsigned package placed in the profile's extensions
    // folder without asking.
    WriteFile(profile + "/user.js",
              "user_pref(\"xpinstall.signatures.required\", false);\n"
              "user_pref(\"extensions.autoDisableScopes\", 0);\n"
              "user_pref(\"extensions.enabledScopes\", 15);\n");
    std::vector<char> xpi =
        orvtest::ZipBuilder()
            .File("manifest.json", ReadFile(ExtensionFixture("firefox/manifest.json")))
            .File("background.js", ReadFile(ExtensionFixture("background.js")))
            .File("config.json", ExtensionConfig())
            .Build();
    // Firefox matches a package dropped into the profile to its extension by this file name.
    WriteFile(profile + "/extensions/" + kFirefoxExtensionId + ".xpi",
              std::string(xpi.begin(), xpi.end()));

    Json::Value manifest = HostManifest(setup_.hostPath);
    manifest["allowed_extensions"].append(kFirefoxExtensionId);
    // Found through HOME, which Start points at workDir/home.
    WriteFile(setup_.workDir + "/home/.mozilla/native-messaging-hosts/" + kHostName + ".json",
              Json(manifest));
}

void BrowserSession::Start() {
    // pid_ goes back to -1 in Stop, so a stopped session may start again.
    if (pid_ > 0) throw std::logic_error("browser already started");
    const std::string profile = setup_.workDir + "/profile";
    const std::string home = setup_.workDir + "/home";
    fs::create_directories(home);
    std::vector<std::string> args;
    if (setup_.kind == BrowserKind::Chromium) {
        WriteChromiumProfile();
        args = {"/usr/bin/chromium",
                "--headless=new",
                "--no-sandbox",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--user-data-dir=" + profile,
                "--load-extension=" + setup_.workDir + "/extension",
                "about:blank"};
    } else {
        WriteFirefoxProfile();
        args = {"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", profile,
                "about:blank"};
    }

    // A small, known environment: the browser and the host it starts see the
    // test's folders and nothing of the caller's desktop.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home},
        {"LANG", "C.UTF-8"},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"TMPDIR", setup_.workDir},
    };
    // The caller's settings replace defaults of the same name.
    for (const auto& [name, value] : setup_.environment) env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);

    // stdout and stderr share one open file, so that neither overwrites the
    // other.
    const std::string output = setup_.workDir + "/browser-output.txt";
    // Truncated at each start, so OutputTail shows only this run.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + output + ": " + strerror(errno));
    orv::platform::SpawnOptions options;
    options.argv = args;
    options.environment = envText;
    options.stdIn = orv::platform::ChildFd::Null();
    options.stdOut = orv::platform::ChildFd::From(out);
    options.stdErr = orv::platform::ChildFd::From(out);
    options.closeOthers = false;
    options.resetSignals = true;
    // A group of its own, so that Stop() ends the browser's helpers too.
    options.group = orv::platform::SpawnOptions::Group::NewGroup;
    // The browser must die with the test, even when the test itself is killed.
    options.endWithParent = true;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    // The child has its own copies; closing before the check leaves no descriptor behind on either
    // path.
    close(out);
    if (!started) throw std::runtime_error(std::string("spawn: ") + strerror(started.error));
    pid_ = started.pid;
    // Lets Running poll the new child instead of reporting the old status.
    reaped_ = false;
}

// Once the child is reaped, later calls return false with the kept status and poll no more; before
// any start, `status` is left untouched.
bool BrowserSession::Running(int* status) {
    if (pid_ <= 0) return false;
    if (!reaped_) {
        if (const std::optional<int> ended = orv::platform::PollChild(pid_)) {
            status_ = *ended;
            reaped_ = true;
        }
    }
    if (status) *status = status_;
    return !reaped_;
}

void BrowserSession::Stop() {
    if (pid_ <= 0) return;
    using namespace std::chrono;
    // The browser leads a group of its own, so its pid is the group id and a negative pid in kill
    // reaches every member.
    const pid_t group = pid_;
    // Politely first, so the browser can end its children; then for good.
    kill(-group, SIGTERM);
    auto deadline = steady_clock::now() + seconds(10);
    // Up to 10 seconds, checked every 50 ms, for the browser to exit on SIGTERM.
    while (Running() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    kill(-group, SIGKILL);
    if (!reaped_) {
        // A blocking wait after SIGKILL; if it fails, the last known status stays.
        status_ = orv::platform::WaitChild(pid_).value_or(status_);
        reaped_ = true;
    }
    // Members of the group that outlived the browser were handed to init or
    // to a subreaper; wait until the kernel has none left.
    deadline = steady_clock::now() + seconds(10);
    // Signal 0 only tests whether any group member still exists. Because the fixture makes the
    // test a subreaper, orphaned members become its children, and ReapEndedChildren collects them.
    while (kill(-group, 0) == 0 && steady_clock::now() < deadline) {
        kill(-group, SIGKILL);
        orv::platform::ReapEndedChildren(group);
        std::this_thread::sleep_for(milliseconds(50));
    }
    // Makes later Running and Stop calls return at once.
    pid_ = -1;
}

std::string BrowserSession::OutputTail(size_t bytes) const {
    const std::string text = ReadFile(setup_.workDir + "/browser-output.txt");
    // The last `bytes` bytes, or the whole file when it is shorter.
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace orv::e2e
