// A growable C text buffer and the library's base64 encoder built on it.
#pragma once

#include <string>
#include <vector>

namespace ORVHttpClientLib {

class TextBuffer {
  public:
    TextBuffer();
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void Append(char c);
    // length < 0: up to the terminating zero; null or 0: nothing.
    void Append(const char* text, int length);
    void AppendF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    size_t Length() const { return length; }
    // Hands the zero-terminated text to the caller (release it with free) and
    // leaves the buffer empty.
    char* Finish();

  private:
    void Reserve(size_t needed);

    char* text = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

// Standard base64 with '=' padding. lineLength 0: one line; otherwise lineEnd
// after every lineLength characters when more input follows. Null for null
// data, size < 1, or a line length without line end. Release with free.
char* Base64EncodeText(const void* data, int size, unsigned lineLength, const char* lineEnd);

// Appends the base64 of the data to `out` and returns its length. Mode 0: no
// line breaks; 1: 76-character lines ended by "\r\n"; other: ended by "\n".
int Base64EncodeToString(const void* data, int size, std::string& out, unsigned mode);
int Base64EncodeToString(const std::vector<unsigned char>& data, std::string& out, unsigned mode);

}  // namespace ORVHttpClientLib
