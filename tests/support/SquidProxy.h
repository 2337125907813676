// A real forward proxy for tests: Debian's squid on 127.0.0.1, on a free
// port, with a private folder for its configuration, logs and password
// file, stopped by the destructor.
//
//   orvtest::SquidProxy squid({.users = {{"bob", "p@ss"}}, .hosts = {{"far.test", "127.0.0.1"}}});
//   ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
//   setenv("https_proxy", squid.Url().c_str(), 1);   // "http://127.0.0.1:<port>"
//   squid.AccessLog()   // one line per request: "... CONNECT far.test:443 bob ..."
//
// `users` turns on Basic proxy login (checked by squid's basic_ncsa_auth);
// `hosts` is squid's own hosts file, so a name can reach 127.0.0.1 through
// the proxy while this process cannot resolve it; `refuseConnect` denies
// every CONNECT.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace orvtest {

struct SquidOptions {
    std::vector<std::pair<std::string, std::string>> users;
    std::map<std::string, std::string> hosts;
    bool refuseConnect = false;
};

class SquidProxy {
  public:
    explicit SquidProxy(const SquidOptions& options = {});
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    std::string Url() const;
    // The access log so far (squid writes each line when its request ends).
    std::string AccessLog() const;
    // Why it did not start: squid's own output and cache log.
    std::string Diagnostics() const;

  private:
    bool Start(const SquidOptions& options);
    void Stop();

    // Squid started by root works as its own user, which must write here.
    TempFolder folder{"orv-squid", 0777};
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace orvtest
