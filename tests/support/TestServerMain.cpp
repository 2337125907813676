// orv_test_server: serves the files of a folder over HTTPS on 127.0.0.1.
//
//   orv_test_server --root DIR --cert CERT.pem --key KEY.pem [--seconds N] [--plain]
//       prints the port on stdout, then serves until SIGTERM or SIGINT, or
//       for N seconds; --plain serves HTTP instead of HTTPS.
//   orv_test_server --make-pki DIR
//       writes the test PKI (CAs, server and client certificates, keys) to DIR.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "support/ServerProgram.h"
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
    orvtest::ServerArguments args;
    if (!orvtest::ParseServerArguments(argc, argv,
                                       {"--root", "--cert", "--key", "--seconds", "--make-pki"},
                                       {"--plain"}, args))
        return Usage();
    const std::string root = args.Value("--root"), cert = args.Value("--cert"),
                      key = args.Value("--key"), pkiDir = args.Value("--make-pki");
    const bool plain = args.Has("--plain");
    if (!pkiDir.empty()) {
        try {
            orvtest::WritePki(pkiDir);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orv_test_server: %s\n", e.what());
            return 1;
        }
    }
    if (root.empty() || (!plain && (cert.empty() || key.empty()))) return Usage();
    return orvtest::ServeUntilStopped("orv_test_server", args.Seconds(), [&] {
        auto server = std::make_unique<orvtest::TestServer>(
            orvtest::TestServer::Options{!plain, cert, key, ""});
        server->SetHandler(orvtest::TestServer::FolderHandler(root));
        return server;
    });
}
