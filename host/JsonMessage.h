// One native-messaging message as the host reads it: the envelope every
// message carries and, for calls, the call description. It also builds the
// response template that a call's results are written into.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/ResponseText.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

class JsonMessage {
  public:
    JsonMessage();
    // Reads the envelope of `text`; raises what PreParse raises.
    explicit JsonMessage(const std::string& text);
    ~JsonMessage();
    JsonMessage(const JsonMessage&) = delete;
    JsonMessage& operator=(const JsonMessage&) = delete;

    // Envelope: id, type, number, length and content. Raises kHostJsonParse for text
    // that is no JSON, jsoncpp's logic error for a member of the wrong kind.
    void PreParse(const std::string& text);
    // Call description: library, function name, return type and parameters.
    void Parse(const std::string& text);
    // Makes this message the response to `request`.
    void ResponseTemplate(const JsonMessage& request);
    // Compact JSON of `root`, members in key order, no final line feed.
    std::string ToString() const;
    // The text of ToString(), taking the document: `root` is null afterwards.
    ResponseText TakeText();
    // Base64 of ToString(), taking the document as TakeText does.
    std::string TakeBase64();
    void Clear();
    // Takes a block from malloc that strings of `root` point into (a large
    // library output kept where it was written); it is freed with the
    // message, or with the text TakeText makes.
    void HoldBlock(void* block);

    std::string id;
    // The id came as a JSON number (or boolean): its text goes back in the
    // response as it is, not as a string.
    bool idUnquoted = false;
    std::string type;
    int number = 0;
    int length = 0;
    std::string libraryName;
    std::string functionName;
    std::string returnType;
    std::vector<std::string> inParams;
    Json::Value inParamsVal;
    std::vector<std::string> outParams;
    std::string content;
    Json::Value root;

  private:
    std::vector<HeldBlock> heldBlocks;
    // The envelope's members from `root`.
    void ReadEnvelope();
    // The call description's members from `root`.
    void ReadDescription();
    static Logger& Log();
};

// The template every call's response starts from.
extern const char* const kResponseTemplate;

// Strings this large (a library's big output) are written around, not
// through, the JSON writer: TakeText keeps them as the values they are and
// escapes them as they are sent.
constexpr std::size_t kLargeStringBytes = 64 << 10;

// Reads a JSON document (comments allowed); false when it is no JSON.
bool ParseJson(const std::string& text, Json::Value& out);

// Compact JSON text of `value` followed by a line feed, as a message's
// non-string content is kept.
std::string CompactJsonLine(const Json::Value& value);

}  // namespace ORVBRENMARHOST_NAMESPACE
