// Conversion between charsets through iconv, with the output grown as the
// target needs and the converter's state reset on each text.
#pragma once

#include <cstddef>
#include <string>

namespace orv::platform {

class TextCodec {
  public:
    // iconv's names, e.g. "UTF-8", "WCHAR_T", "CP1250".
    TextCodec(const char* to, const char* from);
    ~TextCodec();
    TextCodec(const TextCodec&) = delete;
    TextCodec& operator=(const TextCodec&) = delete;

    // False when iconv does not know one of the charsets.
    bool Usable() const;

    // Converts from `*in` for `*inLeft` bytes, appending to `out`, and
    // advances both past what was converted. 0 when all of it was; else
    // EILSEQ (a unit that is invalid or has no form in the target) or
    // EINVAL (the input ends inside a unit), with `*in` at that unit.
    // `expected` is the output's likely size, 0 for about the input's.
    int Convert(const char** in, std::size_t* inLeft, std::string& out, std::size_t expected = 0);
    // Appends what ends a shifted state and resets the converter.
    void Finish(std::string& out);

    // The whole of `size` bytes at `data` in `out`, finished; false when any
    // of it does not convert or the codec is not usable.
    bool ConvertAll(const void* data, std::size_t size, std::string& out, std::size_t expected = 0);

  private:
    void* handle_;
};

}  // namespace orv::platform
