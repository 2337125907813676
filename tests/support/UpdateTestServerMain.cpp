// orv_update_test_server: the test update server in a process of its own.
//
//   orv_update_test_server --scenario DIR [--cert CERT.pem --key KEY.pem] [--seconds N]
//       prints the port on stdout, then serves until SIGTERM or SIGINT, or
//       for N seconds; without a certificate it speaks plain http.
#include <cstdio>
#include <memory>
#include <string>

#include "support/ServerProgram.h"
#include "support/UpdateTestServer.h"

int main(int argc, char** argv) {
    orvtest::ServerArguments args;
    orvtest::UpdateTestServer::Options options;
    if (orvtest::ParseServerArguments(argc, argv, {"--scenario", "--cert", "--key", "--seconds"},
                                      {}, args)) {
        options.scenario = args.Value("--scenario");
        options.certFile = args.Value("--cert");
        options.keyFile = args.Value("--key");
    }
    if (options.scenario.empty() || options.certFile.empty() != options.keyFile.empty()) {
        std::fprintf(stderr,
                     "usage: orv_update_test_server --scenario DIR [--cert CERT --key KEY] "
                     "[--seconds N]\n");
        return 2;
    }
    options.tls = !options.certFile.empty();
    return orvtest::ServeUntilStopped("orv_update_test_server", args.Seconds(), [&] {
        return std::make_unique<orvtest::UpdateTestServer>(options);
    });
}
