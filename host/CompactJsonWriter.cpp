/*
 * Writes a Json::Value as compact JSON text through a recursive switch on its type, appending to
 * `out` with only commas and colons between parts. Strings and member names go through
 * EscapedText::AppendQuoted. The result is false if any of them held bytes that were not UTF-8,
 * but writing still goes on to the end.
 */
#include "host/CompactJsonWriter.h"

#include <json/writer.h>

#include <string_view>

#include "host/EscapedText.h"

namespace ORVBRENMARHOST_NAMESPACE {

bool AppendCompactJson(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            return true;
        case Json::intValue:
            out += Json::valueToString(value.asLargestInt());
            return true;
        case Json::uintValue:
            out += Json::valueToString(value.asLargestUInt());
            return true;
        case Json::realValue:
            // The writer's defaults: 17 significant digits, no special floats.
            out += Json::valueToString(value.asDouble());
            return true;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // getString fails for a string value with no text stored, and that value is written as
            // an empty string.
            if (value.getString(&begin, &end))
                return EscapedText::AppendQuoted(
                    std::string_view(begin, static_cast<std::size_t>(end - begin)), out);
            out += "\"\"";
            return true;
        }
        case Json::arrayValue: {
            out += '[';
            bool valid = true;
            const Json::ArrayIndex size = value.size();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) out += ',';
                // The call comes before `&& valid` so that an earlier invalid part does not skip
                // writing this element.
                valid = AppendCompactJson(value[i], out) && valid;
            }
            out += ']';
            return valid;
        }
        case Json::objectValue: {
            out += '{';
            bool valid = true;
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) out += ',';
                first = false;
                const char* end = nullptr;
                // memberName gives the name's end as well, so a name containing zero bytes is
                // written whole.
                const char* begin = member.memberName(&end);
                valid = EscapedText::AppendQuoted(
                            std::string_view(begin, static_cast<std::size_t>(end - begin)), out) &&
                        valid;
                out += ':';
                valid = AppendCompactJson(*member, out) && valid;
            }
            out += '}';
            return valid;
        }
    }
    // Reached only for a type value outside the listed cases, and nothing is written for it.
    return true;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
