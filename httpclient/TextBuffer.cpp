/*
 * A growable heap text buffer that is kept zero-terminated, and a base64 encoder built on it.
 * Reserve grows the capacity before each write, Append and AppendF add text, and Finish hands the
 * malloc'd text to the caller and starts a new empty buffer. Base64EncodeText fills a buffer three
 * input bytes at a time. Base64EncodeToString picks the line mode and copies the result into a
 * std::string.
 */
#include "httpclient/TextBuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpclient/HttpClientException.h"

namespace ORVHttpClientLib {

namespace {
constexpr size_t kGrowthStep = 1024;
// Below this size the capacity grows by kGrowthStep bytes; from it on it doubles. For example,
// needing 3000 bytes from an empty 1024-byte buffer grows it to 2048 and then 3072.
constexpr size_t kDoublingThreshold = 65536;
}  // namespace

// Reserving one byte allocates the first 1024 bytes, so text is never null and holds an empty
// zero-terminated string after construction.
TextBuffer::TextBuffer() { Reserve(1); }

TextBuffer::~TextBuffer() { std::free(text); }

void TextBuffer::Reserve(size_t needed) {
    // One byte more for the terminating zero.
    while (capacity - length < needed + 1) {
        if (capacity < kDoublingThreshold)
            capacity += kGrowthStep;
        else
            capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(text, capacity));
    // A failed realloc ends the process.
    if (!grown) std::abort();
    text = grown;
    text[length] = '\0';
}

void TextBuffer::Append(char c) {
    Reserve(1);
    text[length++] = c;
    text[length] = '\0';
}

void TextBuffer::Append(const char* data, int size) {
    if (!data || size == 0) return;
    size_t n = size < 0 ? std::strlen(data) : static_cast<size_t>(size);
    Reserve(n);
    std::memcpy(text + length, data, n);
    length += n;
    text[length] = '\0';
}

void TextBuffer::AppendF(const char* format, ...) {
    while (true) {
        size_t room = capacity - length;
        va_list args;
        va_start(args, format);
        // Each round starts a fresh va_list, since a consumed one cannot be reused. vsnprintf
        // writes at most room bytes, the zero included.
        int n = std::vsnprintf(text + length, room, format, args);
        va_end(args);
        // An encoding error keeps the old length and cuts off any partial output.
        if (n < 0) {
            text[length] = '\0';
            return;
        }
        if (static_cast<size_t>(n) < room) {
            length += static_cast<size_t>(n);
            return;
        }
        // n is the full length the text needs, and Reserve adds room for its zero, so the next
        // round fits.
        Reserve(static_cast<size_t>(n));
    }
}

char* TextBuffer::Finish() {
    // Shrinking to length + 1 gives the caller exactly the text. Reserve(1) then makes the buffer
    // usable again with a new allocation.
    char* result = static_cast<char*>(std::realloc(text, length + 1));
    if (!result) std::abort();
    result[length] = '\0';
    text = nullptr;
    length = 0;
    capacity = 0;
    Reserve(1);
    return result;
}

char* Base64EncodeText(const void* data, int size, unsigned lineLength, const char* lineEnd) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!data || size < 1 || (lineLength != 0 && !lineEnd)) return nullptr;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    TextBuffer buffer;
    unsigned counter = 0;
    // Each three bytes make four characters, and a last group of one or two bytes is padded with
    // '='. For example, 0x4D 0x61 gives v = 0x4D6100, whose six-bit groups 19, 22 and 4 give
    // "TWE=".
    for (int i = 0; i < size; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        int left = size - i;
        if (left > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (left > 2) v |= in[i + 2];
        buffer.Append(kAlphabet[(v >> 18) & 63]);
        buffer.Append(kAlphabet[(v >> 12) & 63]);
        buffer.Append(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        buffer.Append(left > 2 ? kAlphabet[v & 63] : '=');
        counter += 4;
        // The counter grows in steps of four, so with 76 a line end follows every 19 groups, and
        // none follows the last group.
        if (lineLength != 0 && counter >= lineLength) {
            if (i + 3 < size) buffer.Append(lineEnd, -1);
            counter = 0;
        }
    }
    return buffer.Finish();
}

int Base64EncodeToString(const void* data, int size, std::string& out, unsigned mode) {
    if (!data) ThrowORVHttpClientException(kFoundationBadParameter, L"in = NULL");
    if (size == 0) ThrowORVHttpClientException(kFoundationBadParameter, L"len = 0");
    char* encoded = mode == 0   ? Base64EncodeText(data, size, 0, nullptr)
                    : mode == 1 ? Base64EncodeText(data, size, 76, "\r\n")
                                : Base64EncodeText(data, size, 76, "\n");
    if (!encoded) ThrowORVHttpClientException(kFoundationBase64Encode, L"");
    size_t n = std::strlen(encoded);
    try {
        // If append throws, the encoded text is freed before the exception goes on.
        out.append(encoded, n);
    } catch (...) {
        std::free(encoded);
        throw;
    }
    std::free(encoded);
    return static_cast<int>(n);
}

int Base64EncodeToString(const std::vector<unsigned char>& data, std::string& out, unsigned mode) {
    // An empty vector passes null and so throws kFoundationBadParameter.
    return Base64EncodeToString(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()),
                                out, mode);
}

}  // namespace ORVHttpClientLib
