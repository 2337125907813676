// Compact JSON text and its parse with jsoncpp, as the tests write and read
// the messages of pages, hosts and servers.
#pragma once

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>

namespace orvtest {

inline std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Nothing when the text is no JSON.
inline std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return std::nullopt;
    return value;
}

// A null value when the text is no JSON.
inline Json::Value ParseJsonText(const std::string& text) {
    return ParseJson(text).value_or(Json::Value());
}

}  // namespace orvtest
