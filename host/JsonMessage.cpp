#include "host/JsonMessage.h"

#include <json/reader.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "host/CompactJsonWriter.h"
#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* const kResponseTemplate =
    "{\"type\":\"response\",\"library\":{\"name\":\"\",\"path\":\"\"},\"function\":{\"name\":\"\","
    "\"return\":\"\",\"returnVal\":0,\"outParams\":[],\"outParamsVal\":[]}}";

// jsoncpp's classic reader, which pages and libraries have always been read
// with: comments, but no trailing commas and no byte-order mark, and
// positive integers above the int range as unsigned (so conversion errors
// name them as such). Nesting beyond its stack limit makes it throw. Each
// thread keeps one; it holds no document between parses.
bool ParseJson(const std::string& text, Json::Value& out) {
    thread_local Json::Reader reader;
    Json::Value value;
    if (!reader.parse(text.data(), text.data() + text.size(), value, false)) return false;
    out.swap(value);
    return true;
}

namespace {

constexpr char kContentKey[] = "content";

bool HoldsOnlyStrictUtf8(const Json::Value& value);

// A copy of `value` whose texts and member names have each run of bytes
// that is not UTF-8 as U+FFFD, read by maximal subparts as a browser reads
// them: the writer alone would let a bad lead byte swallow the letters
// after it.
Json::Value WithValidUtf8(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return Json::Value(
            ReplaceInvalidUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin))));
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& member : value) out.append(WithValidUtf8(member));
        return out;
    }
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (auto member = value.begin(); member != value.end(); ++member)
            out[ReplaceInvalidUtf8(member.name())] = WithValidUtf8(*member);
        return out;
    }
    return value;
}

std::string WriteCompact(const Json::Value& value) {
    std::string out;
    if (AppendCompactJson(value, out)) return out;
    // Written again from the replaced copy, where member names that differed
    // only in bytes that are not UTF-8 have become one member.
    return WriteCompact(WithValidUtf8(value));
}

// A member read without inserting it; null when absent.
const Json::Value& MemberOrNull(const Json::Value& object, const char* name) {
    static const Json::Value null;
    if (!object.isObject()) return null;
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    return member ? *member : null;
}

// Just past the string whose opening quote is at `at`; npos when it does not end.
std::size_t SkipString(const std::string& text, std::size_t at) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin + at + 1; p < end;) {
        const auto* quote =
            static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!quote) return std::string::npos;
        const auto* escape =
            static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
        if (!escape) return static_cast<std::size_t>(quote - begin) + 1;
        p = escape + 2;
    }
    return std::string::npos;
}

std::size_t SkipBlanks(const std::string& text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// Just past the value at `at` that is not a string; npos on anything the
// scan does not know (comments, unbalanced brackets).
std::size_t SkipValue(const std::string& text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = SkipString(text, i);
            if (i == std::string::npos) return i;
            continue;
        }
        if (c == '/') return std::string::npos;
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}' || c == ',') {
            if (depth == 0) return i;
            if (c != ',') --depth;
        }
        ++i;
    }
    return std::string::npos;
}

// The span of the one top-level "content" member whose value is a string
// without escapes (base64 needs none). False for anything else, which the
// JSON reader then reads whole.
bool FindPlainContent(const std::string& text, std::size_t& begin, std::size_t& end) {
    bool found = false;
    std::size_t at = SkipBlanks(text, 0);
    if (at >= text.size() || text[at] != '{') return false;
    at = SkipBlanks(text, at + 1);
    if (at < text.size() && text[at] == '}') return false;
    for (;;) {
        if (at >= text.size() || text[at] != '"') return false;
        const std::size_t keyEnd = SkipString(text, at);
        if (keyEnd == std::string::npos) return false;
        const bool isContent = text.compare(at, keyEnd - at, "\"content\"") == 0;
        at = SkipBlanks(text, keyEnd);
        if (at >= text.size() || text[at] != ':') return false;
        at = SkipBlanks(text, at + 1);
        if (at >= text.size()) return false;
        if (text[at] == '"') {
            const std::size_t valueEnd = SkipString(text, at);
            if (valueEnd == std::string::npos) return false;
            if (isContent) {
                if (found || text.find('\\', at + 1) < valueEnd - 1) return false;
                found = true;
                begin = at + 1;
                end = valueEnd - 1;
            }
            at = valueEnd;
        } else {
            if (isContent) return false;
            at = SkipValue(text, at);
            if (at == std::string::npos) return false;
        }
        at = SkipBlanks(text, at);
        if (at >= text.size()) return false;
        if (text[at] == '}') return found;
        if (text[at] != ',') return false;
        at = SkipBlanks(text, at + 1);
    }
}

bool HoldsOnlyStrictUtf8(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        return value.getString(&begin, &end) &&
               IsStrictUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }
    if (value.isObject()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            const char* end = nullptr;
            const char* begin = member.memberName(&end);
            if (!IsStrictUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin))) ||
                !HoldsOnlyStrictUtf8(*member))
                return false;
        }
    } else if (value.isArray()) {
        for (const Json::Value& member : value)
            if (!HoldsOnlyStrictUtf8(member)) return false;
    }
    return true;
}

void AppendTexts(const Json::Value& array, std::vector<std::string>& out) {
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) out.push_back(array[i].asString());
}

}  // namespace

std::string CompactJsonLine(const Json::Value& value) { return WriteCompact(value) + "\n"; }

JsonMessage::JsonMessage() { Clear(); }

Logger& JsonMessage::Log() { return ThreadLogger(L"JsonMessage"); }

JsonMessage::JsonMessage(const std::string& text) : JsonMessage() { PreParse(text); }

JsonMessage::~JsonMessage() = default;

void JsonMessage::Clear() {
    id.clear();
    idUnquoted = false;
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
    heldBlocks.clear();
}

void JsonMessage::HoldBlock(void* block) {
    // Owned before the list grows, so that a failure to grow frees it.
    HeldBlock owned(block);
    heldBlocks.push_back(std::move(owned));
}

void JsonMessage::PreParse(const std::string& text) {
    Log().Debug(L"PreParse: starting to preparse document from string");
    // A call's content is most of its frame: it is copied out once and the
    // reader sees the envelope without it, so a large frame is not held
    // three or four times over while it is read.
    std::size_t begin = 0, end = 0;
    if (FindPlainContent(text, begin, end)) {
        std::string envelope;
        envelope.reserve(text.size() - (end - begin));
        envelope.append(text, 0, begin).append(text, end, std::string::npos);
        if (ParseJson(envelope, root) && root.isObject()) {
            const Json::Value* member =
                root.find(kContentKey, kContentKey + sizeof(kContentKey) - 1);
            // A second "content" spelled with escapes: read the whole text.
            if (member && member->isString() && member->asString().empty()) {
                ReadEnvelope();
                content.assign(text, begin, end - begin);
                return;
            }
        }
    }
    if (!ParseJson(text, root))
        ThrowHostException(kHostJsonParse, "PreParse: unable to preparse document from string");
    ReadEnvelope();
}

void JsonMessage::ReadEnvelope() {
    // As get() with a default, without building the default.
    const auto member = [this](const char* name) {
        return root.find(name, name + std::char_traits<char>::length(name));
    };
    const Json::Value* found = member("id");
    id = found ? found->asString() : std::string();
    // The text of a number is what the writer gives it.
    idUnquoted = found && (found->isNumeric() || found->isBool());
    found = member("type");
    type = found ? found->asString() : std::string("call");
    found = member("number");
    number = found ? found->asInt() : 0;
    found = member("length");
    length = found ? found->asInt() : 0;
    const Json::Value* value =
        root.isObject() ? root.find(kContentKey, kContentKey + sizeof(kContentKey) - 1) : nullptr;
    if (!value)
        content.clear();
    else if (value->isString())
        content = value->asString();
    else
        content = CompactJsonLine(*value);
}

void JsonMessage::Parse(const std::string& text) {
    Log().Debug(L"Parse: starting to parse document from string");
    if (!ParseJson(text, root))
        ThrowHostException(kHostJsonParse, "Parse: unable to parse document from string");
    ReadDescription();
}

void JsonMessage::ReadDescription() {
    libraryName = root.get("library", "").asString();
    Json::Value& function = root["function"];
    functionName = function["name"].asString();
    returnType = function["return"].asString();
    AppendTexts(function["inParams"], inParams);
    inParamsVal = function["inParamsVal"];
    AppendTexts(function["outParams"], outParams);
}

void JsonMessage::ResponseTemplate(const JsonMessage& request) {
    Log().Debug(L"ResponseTemplate: creating template for response JSON based on received message");
    // Read once: every call starts its response from it.
    static const std::optional<Json::Value> parsed = [] {
        Json::Value value;
        return ParseJson(kResponseTemplate, value) ? std::optional<Json::Value>(std::move(value))
                                                   : std::nullopt;
    }();
    if (!parsed)
        ThrowHostException(kHostJsonParse, "ResponseTemplate: unable to parse response template");
    root = *parsed;
    root["library"] = MemberOrNull(request.root, "library");
    const Json::Value& function = MemberOrNull(request.root, "function");
    Json::Value& target = root["function"];
    for (const char* name : {"name", "return", "inParams", "outParams"})
        target[Json::StaticString(name)] = MemberOrNull(function, name);
    // The response is read as it reads once written. Only text that is not
    // strict UTF-8 reads differently (the writer replaces it), so only then
    // is it written and read again.
    if (!HoldsOnlyStrictUtf8(root)) return Parse(ToString());
    Log().Debug(L"Parse: starting to parse document from string");
    // The members are the request's own values, so they read as the
    // request's did; reading them again would only repeat that work.
    libraryName = request.libraryName;
    functionName = request.functionName;
    returnType = request.returnType;
    inParams.insert(inParams.end(), request.inParams.begin(), request.inParams.end());
    outParams.insert(outParams.end(), request.outParams.begin(), request.outParams.end());
    // The reading gave a response an "inParamsVal" member, null.
    inParamsVal = target[Json::StaticString("inParamsVal")];
}

std::string JsonMessage::ToString() const { return WriteCompact(root); }

namespace {

// A string of a library's large output; `bytes` are its bytes.
bool IsLargeString(const Json::Value& value, std::string_view& bytes) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.isString() || !value.getString(&begin, &end)) return false;
    bytes = std::string_view(begin, static_cast<std::size_t>(end - begin));
    return bytes.size() >= kLargeStringBytes;
}

// A large string out of the document, with its bytes as they were found: a
// kept output's length is found by reading it whole.
struct TakenString {
    Json::Value value;
    std::string_view bytes;
};

std::string MakeSpliceMark() {
    std::random_device random;
    return "orv-splice-" + std::to_string(random()) + "-" + std::to_string(random()) + "-";
}

// The mark of a taken string's place, made when a response first needs
// one: a small response holds no large string and opens no random source.
const std::string& SpliceMark() {
    static const std::string mark = MakeSpliceMark();
    return mark;
}

void TakeLargeStrings(Json::Value& value, std::vector<TakenString>& taken) {
    std::string_view bytes;
    if (value.isArray() || value.isObject()) {
        for (Json::Value& member : value) TakeLargeStrings(member, taken);
    } else if (IsLargeString(value, bytes)) {
        Json::Value placeholder(SpliceMark() + std::to_string(taken.size()));
        taken.push_back({Json::Value(), bytes});
        // Swapped, the value's bytes stay where they are.
        taken.back().value.swap(value);
        value.swap(placeholder);
    }
}

}  // namespace

ResponseText JsonMessage::TakeText() {
    // Large strings (a library's big output) leave the document before it is
    // written and join the text as the values they are, escaped as each
    // chunk is sent: the response is never held as text besides its value.
    std::vector<TakenString> taken;
    TakeLargeStrings(root, taken);
    std::string skeleton = ToString();
    root = Json::Value();
    struct Splice {
        std::size_t at;
        std::size_t length;
        std::size_t index;
    };
    std::vector<Splice> splices;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const std::string quoted = "\"" + SpliceMark() + std::to_string(i) + "\"";
        const std::size_t at = skeleton.find(quoted);
        if (at == std::string::npos) ThrowHostException(kHostUnknown, "TakeBase64(): lost a value");
        splices.push_back({at, quoted.size(), i});
    }
    ResponseText text;
    text.Hold(std::move(heldBlocks));
    heldBlocks.clear();
    if (splices.empty()) {
        text.Append(std::move(skeleton));
        return text;
    }
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.at < b.at; });
    std::size_t done = 0;
    for (const Splice& splice : splices) {
        text.Append(skeleton.substr(done, splice.at - done) + "\"");
        text.AppendEscaped(std::move(taken[splice.index].value), taken[splice.index].bytes);
        text.Append(std::string("\""));
        done = splice.at + splice.length;
    }
    text.Append(skeleton.substr(done));
    return text;
}

std::string JsonMessage::TakeBase64() { return TakeText().Base64(); }

}  // namespace ORVBRENMARHOST_NAMESPACE
