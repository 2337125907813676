// Sends one XML request to the update server as an HTTP POST and keeps the
// parsed, validated answer. It knows nothing of the request vocabulary.
//
// The transport is libcurl with OpenSSL: peer and host name always verified,
// http and https only, plain http only to a loopback address (tests), no
// redirects followed, connect, low-speed and total time-outs always set.
// Over https the proxy is the one the host's downloads take (the HTTP
// client's decision, found within the exchange's deadline); libcurl reads
// no proxy variable itself. A
// failure is an HTTPSException whose `line` names the step that failed:
//   117  the session cannot be made
//   171  the address cannot be used (scheme, host, port, plain http elsewhere)
//   184  the request cannot be set up
//   188  its headers cannot be added
//   192  sending the request or receiving the answer's head failed
//   201  the answer has no Content-Length, or announces more than the limit
//   232  receiving the answer's body failed (or it grew past the limit)
// `errorNumber` is the CURLcode, the message its text.
//
// The answer is parsed while it arrives and never held whole; the text of
// one element (a release's Base64) can be handed on as it is read instead of
// kept in the document. Its body is capped all the same:
// kDefaultMaxAnswerBytes unless the limits say otherwise. A longer answer is
// refused before it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upgrade/AnswerParser.h"
#include "upgrade/XmlAnswer.h"

class RelaxNGValidator;

class RequestPoster {
  public:
    // Receives the answer's announced length and the bytes received so far,
    // in steps of 500 bytes and once more at the end.
    using ProgressFunction = void (*)(int total, int done);

    static constexpr uint64_t kDefaultMaxAnswerBytes = 256ull * 1024 * 1024;

    struct Limits {
        long connectTimeoutSeconds = 30;
        // Fewer than lowSpeedBytes per second for lowSpeedSeconds ends the exchange.
        long lowSpeedBytes = 1024;
        long lowSpeedSeconds = 60;
        long totalTimeoutSeconds = 3600;
        // The whole of a check's exchange (version and file list), which a
        // start waits for before it serves: far shorter than a download's.
        long checkTimeoutSeconds = 60;
        uint64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
    };

    // The address as configured, for example "https://host/cgi-bin/upgradeapp.cgi".
    RequestPoster(const std::string& address, const std::wstring& agentName);
    ~RequestPoster();
    RequestPoster(const RequestPoster&) = delete;
    RequestPoster& operator=(const RequestPoster&) = delete;

    // Sends, then parses and validates the answer. Raises HTTPSException or
    // XMLException; afterwards getAnswer() holds the document.
    void post(const std::string& request, RelaxNGValidator& validator, ProgressFunction progress);
    // Sends and parses the answer as it comes.
    void send(const std::string& request, ProgressFunction progress);
    // Ends the parse and validates the document.
    void parseAnswer(RelaxNGValidator& validator);
    // The first text of the first element named `element` goes to `sink`
    // while the answer arrives, and the document keeps the element empty.
    void setTextSink(const std::string& element, AnswerParser::TextSink sink);

    // For answers that carry long lists: the element children of elements
    // named `lists` are counted as the answer is parsed, and the one past
    // `most` refuses it, before the schema (whose time grows with them) and
    // before the rest of the answer is held.
    void setEntryLimit(std::vector<std::string> lists, size_t most);

    // This exchange's whole deadline in place of the limits' total; 0 keeps
    // the total.
    void setTotalTimeout(long seconds) { totalTimeoutSeconds = seconds; }

    XmlAnswer& getAnswer() { return answer; }
    // The bytes of the last answer's body.
    uint64_t getAnswerLength() const { return answerLength; }

    // Process-wide transport settings; the library runs one request at a time.
    static void setLimits(const Limits& limits);
    static Limits getLimits();
    // A PEM file of trusted CAs in place of the system's (tests use their own
    // CA this way); empty: the system's.
    static void setCaFile(const std::string& path);

    // The address as the exchange splits it.
    struct AddressParts {
        std::string scheme;
        bool secure = false;
        std::string host;  // an IPv6 literal keeps its brackets
        int port = 0;
        std::string portText;  // as written after the ':'; empty without one
        std::string object;    // the path without its leading '/'
    };
    // False when the address has no host, or a bracketed literal that is not
    // followed at once by the port or the path.
    static bool splitAddress(const std::string& address, AddressParts& parts);
    // An address the exchange can use: http or https, a plain host name or
    // address (an IPv6 one in brackets), a port in range, and a path without
    // a query, a fragment, blanks or control characters.
    static bool isUsableAddress(const std::string& address);
    // The address for a log, without any user name or password in it.
    static std::string addressForLog(const std::string& address);

  private:
    std::string address;
    std::unique_ptr<AnswerParser> parser;  // of the answer being received
    uint64_t answerLength = 0;
    std::string streamedElement;
    AnswerParser::TextSink streamSink;
    std::wstring agentName;
    std::vector<std::string> entryLists;
    size_t mostEntries = 0;
    XmlAnswer answer;
    long totalTimeoutSeconds = 0;
};
