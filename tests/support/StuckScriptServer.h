// A server on 127.0.0.1 that accepts every connection and answers none,
// until Release (or its end) lets each go: a proxy script that never comes.
#pragma once

#include <atomic>
#include <string>

#include "support/LoopbackServer.h"

namespace orvtest {

class StuckScriptServer {
  public:
    StuckScriptServer()
        : server({}, [this](Connection&) {
              while (!released && server.SleepUnlessStopping(20)) {
              }
          }) {}
    int Connections() const { return server.Connections(); }
    std::string Origin() const { return server.Origin(); }
    void Release() { released = true; }

  private:
    std::atomic<bool> released{false};
    LoopbackServer server;  // last: its threads stop before the flag goes
};

}  // namespace orvtest
