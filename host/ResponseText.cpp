#include "host/ResponseText.h"

#include <algorithm>
#include <utility>

#include "host/TextUtils.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Base64 of text that arrives in parts of any length.
class Base64Stream {
  public:
    explicit Base64Stream(std::string& target) : out(target) {}
    void Add(const char* data, std::size_t length) {
        auto bytes = reinterpret_cast<const unsigned char*>(data);
        while (carried > 0 && carried < 3 && length > 0) {
            carry[carried++] = *bytes++;
            --length;
        }
        if (carried == 3) {
            Base64Append(out, carry, 3);
            carried = 0;
        }
        const std::size_t whole = length / 3 * 3;
        Base64Append(out, bytes, whole);
        for (std::size_t i = whole; i < length; ++i) carry[carried++] = bytes[i];
    }
    void Finish() {
        Base64Append(out, carry, carried);
        carried = 0;
    }

  private:
    std::string& out;
    unsigned char carry[3] = {};
    std::size_t carried = 0;
};

}  // namespace

ResponseText ResponseText::Encoded(std::string base64) {
    ResponseText text;
    text.Append(std::move(base64));
    text.encoded = true;
    return text;
}

void ResponseText::Append(std::string piece) {
    size += piece.size();
    if (!pieces.empty())
        pieces.push_back({std::move(piece), Json::Value(), false, nullptr, 0, nullptr});
    else if (head.empty())
        head = std::move(piece);
    else
        head += piece;
}

void ResponseText::Append(Json::Value text) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!text.isString() || !text.getString(&begin, &end)) return;
    Append(std::move(text), std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void ResponseText::Append(Json::Value text, std::string_view bytes) {
    size += bytes.size();
    pieces.push_back({std::string(), Json::Value(), true, bytes.data(), bytes.size(), nullptr});
    // Swapped, the value's bytes stay where they are.
    pieces.back().value.swap(text);
}

void ResponseText::AppendEscaped(Json::Value text, std::string_view bytes) {
    auto escaped = std::make_unique<EscapedText>(bytes);
    // Text that needs no escape is sent as it is.
    if (escaped->Size() == bytes.size()) return Append(std::move(text), bytes);
    Append(std::move(text), bytes);
    size += escaped->Size() - bytes.size();
    pieces.back().length = escaped->Size();
    pieces.back().escaped = std::move(escaped);
}

void ResponseText::Hold(std::vector<HeldBlock> more) {
    for (HeldBlock& block : more) blocks.push_back(std::move(block));
}

std::size_t ResponseText::Base64Size() const { return encoded ? size : (size + 2) / 3 * 4; }

template <typename Use>
void ResponseText::EachPart(std::size_t start, std::size_t count, Use use) const {
    std::size_t at = 0;  // where the part starts in the text
    // Calls `write(from, taken)` for the part's characters [from, from + taken).
    const auto within = [&](std::size_t length, auto write) {
        if (count > 0 && start < at + length) {
            const std::size_t from = start - at;
            const std::size_t taken = std::min(length - from, count);
            write(from, taken);
            start += taken;
            count -= taken;
        }
        at += length;
    };
    const auto part = [&](const char* data, std::size_t length) {
        within(length, [&](std::size_t from, std::size_t taken) { use(data + from, taken); });
    };
    part(head.data(), head.size());
    for (const Piece& piece : pieces) {
        if (count == 0) return;
        if (!piece.isValue) {
            part(piece.text.data(), piece.text.size());
        } else if (!piece.escaped) {
            part(piece.data, piece.length);
        } else {
            within(piece.length, [&](std::size_t from, std::size_t taken) {
                EachEscapedPart(*piece.escaped, from, taken, use);
            });
        }
    }
}

template <typename Use>
void ResponseText::EachEscapedPart(const EscapedText& text, std::size_t start, std::size_t count,
                                   Use use) {
    // Made a block at a time, so that it is still in the cache when it is
    // encoded.
    char block[16 << 10];
    EscapedText::Cursor cursor = text.Seek(start);
    // The escape that the start falls into is written whole.
    std::size_t skip = start - cursor.escaped;
    while (count > 0) {
        // The last block holds no more than the slice needs: what is made
        // past it would be made again for the next chunk.
        const std::size_t room = std::min(sizeof block, std::max<std::size_t>(skip + count, 12));
        const std::size_t written = text.Write(cursor, block, room);
        if (written <= skip) return;
        const std::size_t taken = std::min(written - skip, count);
        use(block + skip, taken);
        count -= taken;
        skip = 0;
    }
}

void ResponseText::AppendBase64(std::size_t start, std::size_t count, std::string& out) const {
    if (encoded) {
        EachPart(start, count,
                 [&](const char* data, std::size_t length) { out.append(data, length); });
        return;
    }
    // Four characters of base64 for every three bytes of text.
    Base64Stream stream(out);
    EachPart(start / 4 * 3, (count + 3) / 4 * 3,
             [&](const char* data, std::size_t length) { stream.Add(data, length); });
    stream.Finish();
}

std::string ResponseText::Base64() const {
    std::string out;
    out.reserve(Base64Size());
    AppendBase64(0, Base64Size(), out);
    return out;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
