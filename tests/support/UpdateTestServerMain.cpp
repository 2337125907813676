// orv_update_test_server: the test update server in a process of its own.
//
//   orv_update_test_server --scenario DIR [--cert CERT.pem --key KEY.pem] [--seconds N]
//       prints the port on stdout, then serves until SIGTERM or SIGINT, or
//       for N seconds; without a certificate it speaks plain http.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "support/UpdateTestServer.h"

int main(int argc, char** argv) {
    orvtest::UpdateTestServer::Options options;
    long seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--scenario")
            options.scenario = argv[i + 1];
        else if (arg == "--cert")
            options.certFile = argv[i + 1];
        else if (arg == "--key")
            options.keyFile = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (options.scenario.empty() || options.certFile.empty() != options.keyFile.empty()) {
        std::fprintf(stderr,
                     "usage: orv_update_test_server --scenario DIR [--cert CERT --key KEY] "
                     "[--seconds N]\n");
        return 2;
    }
    options.tls = !options.certFile.empty();
    try {
        // Only the wait below receives the stop signals.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        orvtest::UpdateTestServer server(options);
        std::printf("%d\n", server.Port());
        std::fflush(stdout);
        time_t end = seconds > 0 ? std::time(nullptr) + seconds : 0;
        while (end == 0 || std::time(nullptr) < end) {
            timespec wait{1, 0};
            if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orv_update_test_server: %s\n", e.what());
        return 1;
    }
}
