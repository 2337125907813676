#include "host/JsonMessage.h"

#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "host/HostException.h"
#include "host/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* const kResponseTemplate =
    "{\"type\":\"response\",\"library\":{\"name\":\"\",\"path\":\"\"},\"function\":{\"name\":\"\","
    "\"return\":\"\",\"returnVal\":0,\"outParams\":[],\"outParamsVal\":[]}}";

// Nesting stays within jsoncpp's stack limit. Building a reader costs more
// than reading a message, so each thread keeps one; a reader holds no
// document between parses.
bool ParseJson(const std::string& text, Json::Value& out) {
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    std::string errors;
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
    out.swap(value);
    return true;
}

namespace {

// One writer per thread, like the reader.
std::string WriteCompact(const Json::Value& value) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["commentStyle"] = "None";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(value, &out);
    return std::move(out).str();
}

// A member read without inserting it; null when absent.
Json::Value MemberOrNull(const Json::Value& object, const char* name) {
    if (!object.isObject()) return Json::Value();
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    return member ? *member : Json::Value();
}

void AppendTexts(const Json::Value& array, std::vector<std::string>& out) {
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) out.push_back(array[i].asString());
}

}  // namespace

std::string CompactJsonLine(const Json::Value& value) { return WriteCompact(value) + "\n"; }

JsonMessage::JsonMessage() : logger(std::make_unique<Logger>(L"JsonMessage")) { Clear(); }

JsonMessage::JsonMessage(const std::string& text) : JsonMessage() { PreParse(text); }

JsonMessage::~JsonMessage() = default;

void JsonMessage::Clear() {
    id.clear();
    type.clear();
    number = 0;
    length = 0;
    libraryName.clear();
    functionName.clear();
    returnType.clear();
    inParams.clear();
    inParamsVal = Json::Value();
    outParams.clear();
    content.clear();
    root = Json::Value();
}

void JsonMessage::PreParse(const std::string& text) {
    logger->Debug(L"PreParse: starting to preparse document from string");
    if (!ParseJson(text, root))
        ThrowHostException(10012, "PreParse: unable to preparse document from string");
    id = root.get("id", "").asString();
    type = root.get("type", "call").asString();
    number = root.get("number", 0).asInt();
    length = root.get("length", 0).asInt();
    const Json::Value value = MemberOrNull(root, "content");
    if (!root.isObject() || !root.isMember("content"))
        content.clear();
    else if (value.isString())
        content = value.asString();
    else
        content = CompactJsonLine(value);
}

void JsonMessage::Parse(const std::string& text) {
    logger->Debug(L"Parse: starting to parse document from string");
    if (!ParseJson(text, root))
        ThrowHostException(10012, "Parse: unable to parse document from string");
    libraryName = root.get("library", "").asString();
    Json::Value& function = root["function"];
    functionName = function["name"].asString();
    returnType = function["return"].asString();
    AppendTexts(function["inParams"], inParams);
    inParamsVal = function["inParamsVal"];
    AppendTexts(function["outParams"], outParams);
}

void JsonMessage::ResponseTemplate(const JsonMessage& request) {
    logger->Debug(
        L"ResponseTemplate: creating template for response JSON based on received message");
    if (!ParseJson(kResponseTemplate, root))
        ThrowHostException(10012, "ResponseTemplate: unable to parse response template");
    root["library"] = MemberOrNull(request.root, "library");
    const Json::Value function = MemberOrNull(request.root, "function");
    for (const char* name : {"name", "return", "inParams", "outParams"})
        root["function"][name] = MemberOrNull(function, name);
    Parse(ToString());
}

std::string JsonMessage::ToString() const { return WriteCompact(root); }

}  // namespace ORVBRENMARHOST_NAMESPACE
