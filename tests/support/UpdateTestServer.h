// A test update server on 127.0.0.1 (https with the test PKI, or plain http)
// that answers the upgrade protocol's POSTs to "/cgi-bin/upgradeapp.cgi" from
// a scenario folder, and can misbehave on purpose.
//
//   orvtest::UpdateTestServer server({.tls = true, .certFile = pki.serverCert,
//                                     .keyFile = pki.serverKey, .scenario = dir});
//   config.setAddress(server.Address());
//   RequestPoster::setCaFile(pki.caCert);
//
// A scenario folder:
//   release/program_folder/...      the release's files and folders, as they
//   release/system_folder/...       are to be installed in each location
//   release/system_folder_com/...   (empty folders are listed too)
//   scenario.txt                    optional, one setting per line (below)
//   answer-getfilelist.xml          optional: sent as it stands in place of
//   answer-getfile.xml              the generated answer (zip and single file)
//
// scenario.txt ('#' starts a comment; LOC is program_folder, system_folder or
// system_folder_com; PATH uses '/', a folder ends with '/'):
//   version 3.1.1.2          the release's version (default 1.0.0.0)
//   donttouch LOC PATH       list the entry with DontTouch yes (added to the
//                            list when the release does not hold it)
//   filesize LOC PATH TEXT   list the file with this FileSize text
//   hash LOC PATH TEXT       list the file with this Hash text
//   corrupt LOC PATH         send other bytes for the file than the list says
//   error CODE MESSAGE...    every answer is an error answer ("-" for no Message)
//   maintenance              every ok answer says the repository is maintained
//   http-status N            the HTTP status of every answer (default 200)
//   compression store        store ZIP entries (default deflate)
//   base64-lines             Base64 in lines of 76 characters
//   zip-rename FROM TO       name a ZIP entry TO in place of FROM
//   zip-extra-folder NAME    add a folder entry NAME/ at the archive's end
//   download-delay MS        wait MS milliseconds before answering a getfile
//   trickle N                send every answer's body at N bytes a second
//   mode MODE                misbehave on every answer:
//     no-content-length      the body is sent chunked, without a length
//     empty-body             Content-Length 0
//     held-back              the head and half the body, then silence
//     huge-body              announces 64 GiB and sends until the client leaves
//     invalid-xml            a body that is not well-formed
//     fails-schema           well-formed XML that no schema accepts
//
// The scenario is read for each request, so a test may change the folder
// between requests; SetScenario points the server at another folder.
//
// The program orv_update_test_server (UpdateTestServerMain.cpp) runs the same
// server in a process of its own:
//   orv_update_test_server --scenario DIR [--cert CERT.pem --key KEY.pem]
//                          [--seconds N]
//   prints the port on its own line on stdout, then serves until SIGTERM or
//   SIGINT, or for N seconds; without a certificate it speaks plain http.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace orvtest {

class UpdateTestServer {
  public:
    struct Options {
        bool tls = false;
        std::string certFile;
        std::string keyFile;
        std::string scenario;
        bool ipv6 = false;  // on [::1] in place of 127.0.0.1
    };

    explicit UpdateTestServer(const Options& options);
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    int Port() const { return core.Port(); }
    // "http(s)://127.0.0.1:<port>/cgi-bin/upgradeapp.cgi" ([::1] with ipv6)
    std::string Address() const;
    void SetScenario(const std::string& folder);
    std::vector<RecordedRequest> Requests() const;

    // The answer body the scenario gives to a request body, as it would be
    // sent in the normal mode (the benchmark compares against it).
    std::string AnswerFor(const std::string& requestBody);

    // The answers' pieces, for tests that frame answers of their own: text
    // escaped for an element, Base64 as the server sends it (in lines of 76
    // characters when `lines`), and an ok answer whose OK holds `inner`.
    static std::string EscapeXml(const std::string& text);
    static std::string AnswerBase64(const std::string& bytes, bool lines);
    static std::string OkAnswer(const std::string& subType, const std::string& inner);

  private:
    void Serve(Connection& connection);
    std::string ScenarioFolder() const;

    Options options;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    // Answers already built, by scenario and request: a release's ZIP is
    // made once however often it is fetched.
    std::map<std::string, std::string> cache;
    LoopbackServer core;  // last: its threads use the members above
};

}  // namespace orvtest
