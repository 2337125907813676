// orv_test_server: serves the files of a folder over HTTPS on 127.0.0.1.
//
//   orv_test_server --root DIR --cert CERT.pem --key KEY.pem [--seconds N] [--plain]
//       prints the port on stdout, then serves until SIGTERM or SIGINT, or
//       for N seconds; --plain serves HTTP instead of HTTPS.
//   orv_test_server --make-pki DIR
//       writes the test PKI (CAs, server and client certificates, keys) to DIR.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "support/TestPki.h"
#include "support/TestServer.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orv_test_server --root DIR --cert CERT --key KEY [--seconds N] [--plain]\n"
                 "       orv_test_server --make-pki DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, cert, key, pkiDir;
    long seconds = 0;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--root" && hasValue)
            root = argv[++i];
        else if (arg == "--cert" && hasValue)
            cert = argv[++i];
        else if (arg == "--key" && hasValue)
            key = argv[++i];
        else if (arg == "--seconds" && hasValue)
            seconds = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--make-pki" && hasValue)
            pkiDir = argv[++i];
        else if (arg == "--plain")
            plain = true;
        else
            return Usage();
    }
    try {
        if (!pkiDir.empty()) {
            orvtest::WritePki(pkiDir);
            return 0;
        }
        if (root.empty() || (!plain && (cert.empty() || key.empty()))) return Usage();
        // Block the stop signals before the server thread starts, so that
        // only the wait below receives them.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        orvtest::TestServer server({!plain, cert, key, ""});
        server.SetHandler(orvtest::TestServer::FolderHandler(root));
        std::printf("%d\n", server.Port());
        std::fflush(stdout);
        time_t end = seconds > 0 ? std::time(nullptr) + seconds : 0;
        while (end == 0 || std::time(nullptr) < end) {
            timespec wait{1, 0};
            if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orv_test_server: %s\n", e.what());
        return 1;
    }
}
