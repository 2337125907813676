/*
 * Reads and writes a restricted JSON subset without jsoncpp's reader and writer. PlainReader walks
 * the text with one cursor, builds each Json::Value bottom-up and swaps it into its parent.
 * Escapes, fractions, exponents, leading zeros, more than 18 digits or nesting deeper than 64 make
 * it return false. WritePlainJson emits compact text recursively and likewise returns false on
 * fractional numbers and on strings that need escaping, with IsPlainJsonText as the shared test
 * for text that can go between quotes unchanged.
 */
#include "host/PlainJson.h"

#include <charconv>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Deeper documents are left to jsoncpp, which has its own limit.
constexpr int kMaxDepth = 64;
// Whole numbers of up to this many digits fit a 64-bit integer.
constexpr int kMaxDigits = 18;

// Names of the members every message and response has. A member of such a
// name is stored under the reader's own static text, which jsoncpp neither
// copies nor frees, in the document and in each copy of it.
const char* KnownName(std::string_view name) {
    // Linear search over fifteen names; it returns the array's own pointer so the caller can wrap
    // it in Json::StaticString.
    static constexpr const char* kNames[] = {"content",     "function",  "id",           "inParams",
                                             "inParamsVal", "length",    "library",      "name",
                                             "number",      "outParams", "outParamsVal", "path",
                                             "return",      "returnVal", "type"};
    for (const char* known : kNames)
        if (name == known) return known;
    return nullptr;
}

class PlainReader {
  public:
    explicit PlainReader(std::string_view text) : at(text.data()), end(text.data() + text.size()) {}

    // The top level must be an object or an array, and only blanks may follow it; a lone scalar or
    // trailing text is rejected.
    bool Document(Json::Value& out) {
        SkipBlanks();
        if (at == end || (*at != '{' && *at != '[')) return false;
        if (!Value(out, 0)) return false;
        SkipBlanks();
        return at == end;
    }

  private:
    void SkipBlanks() {
        while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
    }

    // depth counts open containers; the check before each recursion stops at 64 nested levels.
    bool Value(Json::Value& out, int depth) {
        if (at == end) return false;
        switch (*at) {
            case '{':
                return depth < kMaxDepth && Object(out, depth + 1);
            case '[':
                return depth < kMaxDepth && Array(out, depth + 1);
            case '"': {
                std::string_view text;
                if (!String(text)) return false;
                out = Json::Value(text.data(), text.data() + text.size());
                return true;
            }
            case 't':
                return Word("true", Json::Value(true), out);
            case 'f':
                return Word("false", Json::Value(false), out);
            case 'n':
                return Word("null", Json::Value(), out);
            default:
                return Number(out);
        }
    }

    // Only the exact word is consumed; a following stray letter is left for the caller's next
    // check to reject.
    bool Word(std::string_view word, Json::Value value, Json::Value& out) {
        if (static_cast<std::size_t>(end - at) < word.size() ||
            std::string_view(at, word.size()) != word)
            return false;
        at += word.size();
        out.swap(value);
        return true;
    }

    // A string with neither escapes nor control characters, which jsoncpp
    // keeps byte for byte.
    bool String(std::string_view& text) {
        // Steps past the opening quote; the view it fills points into the input text, and Value
        // copies it out at once.
        const char* start = ++at;
        while (at < end && *at != '"') {
            const auto c = static_cast<unsigned char>(*at);
            // Backslashes and control bytes end the plain path, while bytes 0x80 and above pass
            // through unchanged.
            if (c == '\\' || c < 0x20) return false;
            ++at;
        }
        if (at == end) return false;
        text = std::string_view(start, static_cast<std::size_t>(at - start));
        ++at;
        return true;
    }

    // A whole number without leading zeros, fraction or exponent.
    bool Number(Json::Value& out) {
        const bool negative = *at == '-';
        const char* digits = negative ? at + 1 : at;
        const char* p = digits;
        std::uint64_t value = 0;
        while (p < end && *p >= '0' && *p <= '9')
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        const auto count = p - digits;
        // "0" alone is accepted but "01" is not; a lone "-" gives a count of 0 and fails.
        if (count == 0 || count > kMaxDigits || (*digits == '0' && count > 1)) return false;
        // A following '.', exponent or sign rejects the whole number.
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
            return false;
        const auto magnitude = static_cast<Json::Int64>(value);
        // Above the int range a positive number is unsigned, as jsoncpp
        // reads it.
        if (!negative && value > static_cast<std::uint64_t>(Json::Value::maxInt))
            out = Json::Value(static_cast<Json::UInt64>(value));
        else
            out = Json::Value(negative ? -magnitude : magnitude);
        at = p;
        return true;
    }

    bool Object(Json::Value& out, int depth) {
        Json::Value object(Json::objectValue);
        ++at;
        SkipBlanks();
        if (at < end && *at == '}') {
            ++at;
            out.swap(object);
            return true;
        }
        for (;;) {
            std::string_view key;
            // Keys follow the same rule as string values, so a key with an escape rejects the
            // document.
            if (at == end || *at != '"' || !String(key)) return false;
            SkipBlanks();
            if (at == end || *at != ':') return false;
            ++at;
            SkipBlanks();
            // A repeated name keeps its last value, as jsoncpp does.
            Json::Value member;
            if (!Value(member, depth)) return false;
            // Known names become static-string keys; other names go through demand, which creates
            // the member or returns the existing one.
            if (const char* known = KnownName(key))
                object[Json::StaticString(known)].swap(member);
            else
                object.demand(key.data(), key.data() + key.size())->swap(member);
            SkipBlanks();
            if (at == end) return false;
            if (*at == '}') break;
            if (*at != ',') return false;
            ++at;
            SkipBlanks();
        }
        // Steps over the closing brace that ended the loop.
        ++at;
        out.swap(object);
        return true;
    }

    bool Array(Json::Value& out, int depth) {
        Json::Value array(Json::arrayValue);
        ++at;
        SkipBlanks();
        if (at < end && *at == ']') {
            ++at;
            out.swap(array);
            return true;
        }
        for (;;) {
            Json::Value element;
            if (!Value(element, depth)) return false;
            // Appending an rvalue moves the element's contents into the array.
            array.append(std::move(element));
            SkipBlanks();
            if (at == end) return false;
            if (*at == ']') break;
            if (*at != ',') return false;
            ++at;
            SkipBlanks();
        }
        ++at;
        out.swap(array);
        return true;
    }

    const char* at;
    const char* end;
};

// Quotes the bytes without escaping, so it refuses anything IsPlainJsonText rejects and leaves out
// unchanged then.
bool AppendQuoted(const char* begin, const char* end, std::string& out) {
    if (!IsPlainJsonText(begin, end)) return false;
    out += '"';
    out.append(begin, end);
    out += '"';
    return true;
}

template <typename Number>
void AppendNumber(Number number, std::string& out) {
    // 24 bytes hold any 64-bit value: at most 20 digits plus a sign.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

}  // namespace

bool IsPlainJsonText(const char* begin, const char* end) {
    const char* p = begin;
#ifdef __SSE2__
    // Sixteen bytes a step: a large output's text is tens of megabytes.
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 0x20));
    // Adding 0x60 maps 0x20 to 0x80 (-128 signed) and 0x7E to 0xDE (-34). A signed compare against
    // -34 then flags every byte outside the range: 0x1F becomes 0x7F (127), and 0x80 becomes 0xE0
    // (-32).
    const __m128i highest = _mm_set1_epi8(static_cast<char>(0x7E - 0x20 - 0x80));
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Moved so that 0x20..0x7E are the lowest signed bytes.
        const __m128i outside = _mm_cmpgt_epi8(_mm_add_epi8(bytes, shift), highest);
        const __m128i special =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
        // movemask gathers the top bit of each byte's compare result; any set bit means one of the
        // sixteen bytes is not allowed.
        if (_mm_movemask_epi8(_mm_or_si128(outside, special)) != 0) return false;
    }
#endif
    // Checks the bytes left after the sixteen-byte steps, or all of them when SSE2 is not
    // available.
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

bool ReadPlainJson(std::string_view text, Json::Value& out) {
    Json::Value value;
    // Parses into a local so that out is left unchanged on failure.
    if (!PlainReader(text).Document(value)) return false;
    out.swap(value);
    return true;
}

bool WritePlainJson(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            return true;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            return true;
        case Json::intValue:
            // asLargestInt and asLargestUInt keep the signed and unsigned kinds apart, so a UInt64
            // above the Int64 range prints as its own value.
            AppendNumber(value.asLargestInt(), out);
            return true;
        case Json::uintValue:
            AppendNumber(value.asLargestUInt(), out);
            return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // A failed getString or text that needs escaping makes the whole write fail.
            return value.getString(&begin, &end) && AppendQuoted(begin, end, out);
        }
        case Json::arrayValue:
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i > 0) out += ',';
                if (!WritePlainJson(value[i], out)) return false;
            }
            out += ']';
            return true;
        case Json::objectValue:
            out += '{';
            // Members come in the object's iteration order, jsoncpp's key order, and a comma goes
            // before every member but the first.
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (member != value.begin()) out += ',';
                const char* nameEnd = nullptr;
                const char* name = member.memberName(&nameEnd);
                // Member names must pass the same no-escape test as string values.
                if (!name || !AppendQuoted(name, nameEnd, out)) return false;
                out += ':';
                if (!WritePlainJson(*member, out)) return false;
            }
            out += '}';
            return true;
        default:
            // Fractions are written by jsoncpp's own number formatting.
            return false;
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
