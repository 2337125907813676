// A response's text as it waits for its chunks to be sent: the JSON text in
// the pieces it was written in, a library's large output staying the value
// it was read into, and base64 made a chunk at a time as each is sent. A
// large response is never held a second time as one block of base64.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/EscapedText.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// A block from malloc that kept text points into.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
using HeldBlock = std::unique_ptr<void, FreeBlock>;

class ResponseText {
  public:
    ResponseText() = default;
    // Text that is base64 already: its characters are sent as they are.
    static ResponseText Encoded(std::string base64);

    void Append(std::string piece);
    // A string value, kept as it is; other values are ignored.
    void Append(Json::Value text);
    // A string value whose bytes, `bytes`, are found already.
    void Append(Json::Value text, std::string_view bytes);
    // A string value, `bytes` its bytes, as the JSON writer writes it between
    // quotes: its escaped text is counted now and made as it is sent.
    void AppendEscaped(Json::Value text, std::string_view bytes);
    // Memory that kept values point into, freed with the text.
    void Hold(std::vector<HeldBlock> more);

    // Characters of the base64 text.
    std::size_t Base64Size() const;
    // Appends characters [start, start + count) of the base64 text to `out`,
    // within its end; `start` is a multiple of 4.
    void AppendBase64(std::size_t start, std::size_t count, std::string& out) const;
    std::string Base64() const;

  private:
    struct Piece {
        std::string text;
        Json::Value value;  // a string, when `text` is not used
        bool isValue = false;
        // The value's bytes, found once: a kept output holds its text
        // without its length.
        const char* data = nullptr;
        std::size_t length = 0;  // of the text, escaped when `escaped` is set
        std::unique_ptr<EscapedText> escaped;
    };
    // Calls `use(data, size)` for each part of bytes [start, start + count).
    template <typename Use>
    void EachPart(std::size_t start, std::size_t count, Use use) const;
    // The same for characters [start, start + count) of escaped text.
    template <typename Use>
    static void EachEscapedPart(const EscapedText& text, std::size_t start, std::size_t count,
                                Use use);

    // Memory kept values point into; it outlives them.
    std::vector<HeldBlock> blocks;
    // The text up to the first kept value (a small response's whole text),
    // then the kept values and the texts after them.
    std::string head;
    std::vector<Piece> pieces;
    std::size_t size = 0;  // bytes of text
    bool encoded = false;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
