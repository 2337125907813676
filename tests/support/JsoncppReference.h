// jsoncpp's own reader, configured as the host configures it, and a
// comparison of documents by type as well as value, to hold the readers
// and rewriters of messages and manifests against.
#pragma once

#include <json/reader.h>

#include <exception>
#include <string>

namespace orvtest {

// False for a text jsoncpp refuses, by its answer or by an exception (it
// throws for nesting beyond its stack limit).
inline bool JsoncppRead(const std::string& text, Json::Value& out) {
    Json::Reader reader;
    try {
        return reader.parse(text.data(), text.data() + text.size(), out, false);
    } catch (const std::exception&) {
        return false;
    }
}

// Equal values of equal types all the way down: 1 and 1u, or 1 and 1.0, are
// not the same document.
inline bool SameJson(const Json::Value& a, const Json::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!SameJson(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        if (a.getMemberNames() != b.getMemberNames()) return false;
        for (auto member = a.begin(); member != a.end(); ++member) {
            const char* end = nullptr;
            const char* name = member.memberName(&end);
            const Json::Value* other = b.find(name, end);
            if (!other || !SameJson(*member, *other)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace orvtest
