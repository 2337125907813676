// Tamsel on any manifest text: the rewrite never reaches outside the text,
// and whenever the text is a JSON object with a "path", the rewritten file
// is one too, with the host's path as "path" and every other member as it
// was.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <regex>
#include <sstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "support/JsoncppReference.h"
#include "support/TestFiles.h"
#include "tools/manifest/JsonMembers.h"
#include "tools/manifest/ManifestWriter.h"

namespace {

// A path that needs escaping and is not ASCII.
const std::string kHostPath =
    "/opt/Orv \"Brenmar\"\\\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD/ORVBrenmarHost";
std::string g_manifest;

// JSON as a browser reads a manifest: one object and nothing after it, no
// comments; a repeated name is taken, as browsers take it.
bool StrictRead(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = false;
    std::istringstream in(text);
    std::string errors;
    try {
        return Json::parseFromStream(builder, in, &out, &errors);
    } catch (const std::exception&) {
        return false;  // nesting beyond jsoncpp's stack limit
    }
}

// jsoncpp takes raw control characters inside strings, which JSON forbids,
// and ends the text at a zero; its strict mode still skips a comment right
// after a brace. Such a text is no manifest a browser reads.
bool HasCharacterJsonForbids(const std::string& text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || (inString && c < 0x20) || (!inString && c == '/')) return true;
        if (inString && c == '\\')
            ++i;
        else if (c == '"')
            inString = !inString;
    }
    return false;
}

// jsoncpp also takes numbers that JSON does not have ("1.", "+.5", "1.e5").
bool HasLaxNumber(const std::string& text) {
    static const std::regex kNumber("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
            const size_t end = text.find_first_not_of("+-.0123456789eE", i);
            const std::string number = text.substr(i, end - i);
            if (!std::regex_match(number, kNumber)) return true;
            i += number.size() - 1;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_manifest = orv::fuzz::Sandbox() + "/" + orv::tools::kChromeManifestName;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    auto members = orv::tools::FindTopLevelMembers(text, "path");
    if (members) {
        size_t end = 0;
        for (const orv::tools::MemberSpan& span : *members) {
            if (span.nameStart < end || span.nameStart == 0 || span.valueEnd > text.size() ||
                span.valueEnd <= span.nameStart || text[span.nameStart - 1] != '"')
                orv::fuzz::Fail("a member span outside the text or out of order");
            end = span.valueEnd;
        }
    }

    Json::Value input;
    const bool isManifest = StrictRead(text, input) && input.isObject() && input.isMember("path") &&
                            !HasCharacterJsonForbids(text) && !HasLaxNumber(text);
    orvtest::WriteFile(g_manifest, text);
    std::ostringstream log;
    const int result = orv::tools::FixManifest(g_manifest, kHostPath, log);
    if (!isManifest) return 0;
    if (result != 0) {
        std::fprintf(stderr, "%s", log.str().c_str());
        orv::fuzz::Fail("a JSON manifest with a path was not rewritten");
    }
    Json::Value output;
    if (!StrictRead(orvtest::ReadFile(g_manifest), output) || !output.isObject())
        orv::fuzz::Fail("the rewritten manifest is not JSON");
    if (!output["path"].isString() || output["path"].asString() != kHostPath)
        orv::fuzz::Fail("the rewritten manifest has not the host's path");
    output["path"] = input["path"];
    if (!orvtest::SameJson(input, output)) orv::fuzz::Fail("the rewrite changed another member");
    return 0;
}
