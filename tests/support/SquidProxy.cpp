/*
 * Runs a squid proxy as a child process on a loopback port, for tests. Each start writes
 * squid.conf, a password file and a hosts file into the folder. It then spawns squid in the
 * foreground and waits until squid's cache log says it accepts connections. The constructor makes
 * up to three start attempts, and Stop (which the destructor also calls) ends the process with
 * SIGTERM and a forced kill as the fallback. Url, AccessLog and Diagnostics read the chosen port
 * and the log files.
 */
#include "support/SquidProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/Spawn.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orvtest {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kNcsaAuth = "/usr/lib/squid/basic_ncsa_auth";

// Binds port 0 to learn a port the kernel considers free, then closes the socket. Returns 0 when
// that fails. The port is free only at that moment, so another process may take it before squid
// binds, which a later start attempt works around.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// An Apache MD5 password line, which basic_ncsa_auth checks.
std::string PasswordLine(const std::string& user, const std::string& password) {
    ToolResult hashed = RunProgram({"openssl", "passwd", "-apr1", "-salt", "orvtest", password},
                                   std::chrono::seconds(20));
    // Only the first line of openssl's output is taken, which drops its trailing newline.
    std::string hash = hashed.output.substr(0, hashed.output.find('\n'));
    return user + ":" + hash + "\n";
}

// Checks the child every 20 ms until it is gone or `within` has passed.
bool Exited(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!orv::platform::ChildRuns(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

SquidProxy::SquidProxy(const SquidOptions& options) {
    // Stop between attempts ends a squid that was spawned but never reported that it listens.
    for (int attempt = 0; attempt < 3 && !Start(options); ++attempt) Stop();
}

SquidProxy::~SquidProxy() { Stop(); }

bool SquidProxy::Start(const SquidOptions& options) {
    // Each attempt picks a new port.
    port_ = FreeLoopbackPort();
    if (port_ == 0) return false;
    std::ofstream conf(folder.Path() + "/squid.conf");
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << folder.Path() << "/squid.pid\n"
         << "cache_log " << folder.Path() << "/cache.log\n"
         << "access_log stdio:" << folder.Path() << "/access.log\n"
         << "coredump_dir " << folder.Path() << "\n"
         << "hosts_file " << folder.Path() << "/hosts\n"
         << "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
         << "pinger_enable off\nnetdb_filename none\nmax_filedescriptors 1024\n";
    std::string passwords;
    for (const auto& [user, password] : options.users) passwords += PasswordLine(user, password);
    WriteFile(folder.Path() + "/passwd", passwords);
    // The test servers listen on 127.0.0.1 only.
    std::string hosts = "127.0.0.1 localhost\n";
    // Extra names resolve to the addresses the test gives, through squid's hosts_file.
    for (const auto& [name, address] : options.hosts) hosts += address + " " + name + "\n";
    WriteFile(folder.Path() + "/hosts", hosts);
    chmod((folder.Path() + "/passwd").c_str(), 0644);
    chmod((folder.Path() + "/hosts").c_str(), 0644);
    // The auth lines follow the port and log lines, and come before the http_access lines that use
    // the "authenticated" acl they define.
    if (!options.users.empty())
        conf << "auth_param basic program " << kNcsaAuth << " " << folder.Path() << "/passwd\n"
             << "auth_param basic children 2 startup=1\n"
             << "acl authenticated proxy_auth REQUIRED\n";
    // squid applies the first http_access rule that matches, so the CONNECT refusal must come
    // before any allow.
    if (options.refuseConnect) conf << "http_access deny CONNECT\n";
    // Without users, every client is allowed. With users, only authenticated ones are, and "deny
    // all" closes the list.
    conf << (options.users.empty() ? "http_access allow all\n"
                                   : "http_access allow authenticated\n")
         << "http_access deny all\n";
    // Flushes the configuration before squid reads it.
    conf.close();

    orv::platform::SpawnOptions spawn;
    spawn.argv = {kSquid, "-N", "-f", folder.Path() + "/squid.conf"};
    spawn.stdIn = orv::platform::ChildFd::Null();
    spawn.stdOut =
        orv::platform::ChildFd::File(folder.Path() + "/output.log", O_WRONLY | O_CREAT | O_APPEND);
    spawn.stdErr = spawn.stdOut;
    spawn.endWithParent = true;
    orv::platform::SpawnResult started = orv::platform::Spawn(spawn);
    if (!started) return false;
    pid_ = started.pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Its own line says when it listens: a probe connection would
        // stand in the access log.
        if (ReadFile(folder.Path() + "/cache.log").find("Accepting HTTP Socket connections") !=
            std::string::npos)
            return true;
        // An exit before the listening line means this attempt failed. A pid of -1 leaves nothing
        // for Stop to end.
        if (!orv::platform::ChildRuns(pid_)) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On time-out pid_ is still set, so the constructor's Stop ends this process.
    return false;
}

void SquidProxy::Stop() {
    if (pid_ <= 0) return;
    // With shutdown_lifetime set to 0, squid exits on SIGTERM without waiting for open clients. If
    // it is still running after 10 s it is killed.
    kill(pid_, SIGTERM);
    if (!Exited(pid_, std::chrono::seconds(10))) {
        orv::platform::KillChild(pid_);
    }
    pid_ = -1;
}

std::string SquidProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string SquidProxy::AccessLog() const {
    // A line is written when its request ends, a moment after the client
    // has its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ReadFile(folder.Path() + "/access.log");
}

std::string SquidProxy::Diagnostics() const {
    return ReadFile(folder.Path() + "/output.log") + ReadFile(folder.Path() + "/cache.log");
}

}  // namespace orvtest
