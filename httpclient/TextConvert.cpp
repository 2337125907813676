#include "httpclient/TextConvert.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvstd {

namespace {

std::string IconvName(const std::string& name) {
    if (name.empty() || name == "char") return "UTF-8";
    if (name == "wchar_t") return "WCHAR_T";
    return name;
}

class IconvHandle {
  public:
    IconvHandle(const std::string& to, const std::string& from) {
        handle = iconv_open(IconvName(to).c_str(), IconvName(from).c_str());
        if (handle == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv_open from encoding '" + from + "' to '" + to +
                                     "' failed");
    }
    ~IconvHandle() { iconv_close(handle); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    iconv_t get() const { return handle; }

  private:
    iconv_t handle;
};

// One loop for both directions: In and Out are the unit types, Escape the
// replacement for a unit that cannot be converted.
template <typename Out, typename In, typename Escape>
std::basic_string<Out> Convert(const std::basic_string<In>& text, const std::string& from,
                               const std::string& to, size_t chunkUnits, Escape escape) {
    std::basic_string<Out> result;
    if (text.empty()) return result;
    IconvHandle cd(to, from);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    std::vector<Out> chunk(std::max<size_t>(chunkUnits, 4));
    const In* input = text.data();
    size_t inLeft = text.size() * sizeof(In);
    while (true) {
        char* inPtr = const_cast<char*>(reinterpret_cast<const char*>(input));
        char* outPtr = reinterpret_cast<char*>(chunk.data());
        size_t outLeft = chunk.size() * sizeof(Out);
        size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        int err = errno;
        result.append(chunk.data(), (chunk.size() * sizeof(Out) - outLeft) / sizeof(Out));
        input = reinterpret_cast<const In*>(inPtr);
        if (rc != static_cast<size_t>(-1)) {
            // Flush any shift state.
            outPtr = reinterpret_cast<char*>(chunk.data());
            outLeft = chunk.size() * sizeof(Out);
            iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
            result.append(chunk.data(), (chunk.size() * sizeof(Out) - outLeft) / sizeof(Out));
            return result;
        }
        if (err == EILSEQ || err == EINVAL) {
            const In* before = input;
            result += escape(input, static_cast<unsigned>(inLeft / sizeof(In)));
            inLeft -= (input - before) * sizeof(In);
            if (input == before) return result;  // nothing consumed: stop rather than loop
            continue;
        }
        if (err == E2BIG) continue;
        throw std::runtime_error("iconv from encoding '" + from + "' to '" + to +
                                 "' failed with errno " + std::to_string(err));
    }
}

}  // namespace

std::wstring ConvertToWide(const std::string& text, const std::string& encoding) {
    std::string from = encoding.empty() ? "char" : encoding;
    return Convert<wchar_t>(text, from, "wchar_t", std::min<size_t>(text.size(), 524288),
                            EscapeNarrowUnit);
}

std::string ConvertToNarrow(const std::wstring& text, const std::string& encoding) {
    std::string to = encoding.empty() ? "char" : encoding;
    return Convert<char>(text, "wchar_t", to, std::min<size_t>(4 * text.size(), 1048576),
                         EscapeWideUnit);
}

std::wstring EscapeNarrowUnit(const char*& input, unsigned remaining) {
    if (remaining == 0) return std::wstring();
    wchar_t buf[16];
    swprintf(buf, 16, L"'\\x%x'", static_cast<unsigned>(static_cast<unsigned char>(*input)));
    ++input;
    return buf;
}

std::string EscapeWideUnit(const wchar_t*& input, unsigned remaining) {
    if (remaining == 0) return std::string();
    char buf[24];
    snprintf(buf, sizeof buf, "'\\x%x'", static_cast<unsigned>(*input));
    ++input;
    return buf;
}

}  // namespace orvstd

namespace ORVHttpClientLib {

std::string ToNarrowText(const wchar_t* text, bool ascii) {
    if (!text) return std::string();
    return orvstd::ConvertToNarrow(text, ascii ? "ASCII" : "");
}

std::wstring ToWideText(const char* text, int length, const char* encoding) {
    if (!text) return std::wstring();
    size_t n = length > 0 ? static_cast<size_t>(length) : std::strlen(text);
    return orvstd::ConvertToWide(std::string(text, n), encoding ? encoding : "");
}

std::wstring ToWideText(const std::string& text, const char* encoding) {
    if (text.empty()) return std::wstring();
    return orvstd::ConvertToWide(text, encoding ? encoding : "");
}

}  // namespace ORVHttpClientLib
