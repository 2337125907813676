// One headless browser with the test extension loaded and the host's
// native-messaging manifest installed in a throw-away profile. The browser
// runs in a process group of its own, so that stopping the session ends it
// together with everything it started, the host included.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace orv::e2e {

enum class BrowserKind { Chromium, Firefox };

const char* BrowserName(BrowserKind kind);
// The browser's real executable, the one that starts the host.
std::string BrowserExecutable(BrowserKind kind);
// The id the browser gives the test extension.
std::string TestExtensionId(BrowserKind kind);

struct BrowserSetup {
    BrowserKind kind = BrowserKind::Chromium;
    std::string workDir;                             // an empty folder the session may fill
    std::string hostPath;                            // the program the manifest names
    std::string serverUrl;                           // the result server the extension reports to
    std::map<std::string, std::string> environment;  // added to the browser's
};

class BrowserSession {
  public:
    explicit BrowserSession(BrowserSetup setup);
    ~BrowserSession();
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    // Writes the profile and starts the browser; throws when it cannot.
    void Start();
    pid_t Pid() const { return pid_; }
    // False once the browser has ended; `status` gets its wait status.
    bool Running(int* status = nullptr);
    // Ends the browser and every process of its group; waits for them.
    void Stop();
    // The end of the browser's own output, for failure messages.
    std::string OutputTail(size_t bytes = 4000) const;

  private:
    void WriteChromiumProfile();
    void WriteFirefoxProfile();
    std::string ExtensionConfig() const;

    BrowserSetup setup_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace orv::e2e
