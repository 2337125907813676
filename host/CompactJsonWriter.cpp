#include "host/CompactJsonWriter.h"

#include <json/writer.h>

#include <string_view>

#include "host/EscapedText.h"

namespace ORVBRENMARHOST_NAMESPACE {

void AppendCompactJson(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            return;
        case Json::intValue:
            out += Json::valueToString(value.asLargestInt());
            return;
        case Json::uintValue:
            out += Json::valueToString(value.asLargestUInt());
            return;
        case Json::realValue:
            // The writer's defaults: 17 significant digits, no special floats.
            out += Json::valueToString(value.asDouble());
            return;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            return;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end))
                EscapedText::AppendQuoted(
                    std::string_view(begin, static_cast<std::size_t>(end - begin)), out);
            else
                out += "\"\"";
            return;
        }
        case Json::arrayValue: {
            out += '[';
            const Json::ArrayIndex size = value.size();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) out += ',';
                AppendCompactJson(value[i], out);
            }
            out += ']';
            return;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) out += ',';
                first = false;
                const char* end = nullptr;
                const char* begin = member.memberName(&end);
                EscapedText::AppendQuoted(
                    std::string_view(begin, static_cast<std::size_t>(end - begin)), out);
                out += ':';
                AppendCompactJson(*member, out);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
