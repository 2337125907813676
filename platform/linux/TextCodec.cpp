/*
 * Wraps one iconv conversion between two charsets named at construction. Convert feeds input into
 * a growing string and retries with more room whenever output runs short. Finish writes any
 * closing shift sequence and resets the state. ConvertAll resets, converts one buffer in full and
 * finishes, or clears the output on any error.
 */
#include "platform/TextCodec.h"

#include <iconv.h>

#include <cerrno>

namespace orv::platform {

namespace {

const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

// Room for one more round of output: at least a unit of any charset.
constexpr std::size_t kMinimumRoom = 64;

}  // namespace

// A null charset name or a failed iconv_open leaves the codec unusable, and each call then fails
// or does nothing.
TextCodec::TextCodec(const char* to, const char* from)
    : handle_(to && from ? iconv_open(to, from) : kNoHandle) {}

TextCodec::~TextCodec() {
    if (Usable()) iconv_close(static_cast<iconv_t>(handle_));
}

bool TextCodec::Usable() const { return handle_ != kNoHandle; }

int TextCodec::Convert(const char** in, std::size_t* inLeft, std::string& out,
                       std::size_t expected) {
    if (!Usable()) return EBADF;
    const std::size_t start = out.size();
    // On E2BIG, room grows by what has been produced so far: 100 input bytes with no expectation
    // start at 164, and if 160 were written, the next round gets 324.
    std::size_t room = (expected ? expected : *inLeft) + kMinimumRoom;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + room);
        char* source = const_cast<char*>(*in);
        char* target = out.data() + used;
        std::size_t targetLeft = room;
        const std::size_t r =
            iconv(static_cast<iconv_t>(handle_), &source, inLeft, &target, &targetLeft);
        const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
        *in = source;
        out.resize(used + room - targetLeft);
        if (error == E2BIG) {
            room = (out.size() - start) + room;
            continue;
        }
        // On any other error, such as EILSEQ, *in is left at the failing byte and out holds what
        // came before it.
        return error;
    }
}

void TextCodec::Finish(std::string& out) {
    if (!Usable()) return;
    const std::size_t used = out.size();
    out.resize(used + kMinimumRoom);
    char* target = out.data() + used;
    std::size_t targetLeft = kMinimumRoom;
    iconv(static_cast<iconv_t>(handle_), nullptr, nullptr, &target, &targetLeft);
    out.resize(used + kMinimumRoom - targetLeft);
    // The all-null call returns the state to its start for the next conversion.
    iconv(static_cast<iconv_t>(handle_), nullptr, nullptr, nullptr, nullptr);
}

bool TextCodec::ConvertAll(const void* data, std::size_t size, std::string& out,
                           std::size_t expected) {
    out.clear();
    if (!Usable()) return false;
    iconv(static_cast<iconv_t>(handle_), nullptr, nullptr, nullptr, nullptr);
    const char* in = static_cast<const char*>(data);
    std::size_t inLeft = size;
    if (Convert(&in, &inLeft, out, expected) != 0) {
        iconv(static_cast<iconv_t>(handle_), nullptr, nullptr, nullptr, nullptr);
        out.clear();
        return false;
    }
    Finish(out);
    return true;
}

}  // namespace orv::platform
