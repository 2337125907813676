// BSTR: the string type of scriptable interfaces. As on Windows it points at
// the first character, a 32-bit byte count sits right before it and a zero
// character after the last one; the text may hold zeros of its own. The
// characters are wchar_t, which here is UTF-32, one code point each, as
// everywhere else in this build's wide text. NULL is the empty string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/ComBase.h"

namespace orv::com {

using OLECHAR = wchar_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A string longer than this many characters is refused (NULL), so that the
// byte count always fits its 32 bits.
constexpr size_t kMaxBstrChars = (UINT32_MAX - 16) / sizeof(OLECHAR);

// Copies text up to its zero; NULL in gives NULL out.
BSTR SysAllocString(const OLECHAR* text);
// Copies count characters (zeros included); text NULL gives count zeros.
// NULL when out of memory or longer than kMaxBstrChars.
BSTR SysAllocStringLen(const OLECHAR* text, size_t count);
void SysFreeString(BSTR text);
// Characters and bytes, zeros included; 0 for NULL.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// An owned BSTR, released when it goes.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(std::wstring_view text) : text_(SysAllocStringLen(text.data(), text.size())) {}
    Bstr(const Bstr& other) : text_(Copy(other.text_)) {}
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr& operator=(Bstr other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }

    static Bstr Adopt(BSTR text) {
        Bstr owned;
        owned.text_ = text;
        return owned;
    }
    BSTR Get() const { return text_; }
    BSTR Detach() { return std::exchange(text_, nullptr); }
    // For [out] BSTR* parameters.
    BSTR* Put() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    size_t Length() const { return SysStringLen(text_); }
    std::wstring_view View() const { return text_ ? std::wstring_view(text_, Length()) : L""; }

  private:
    static BSTR Copy(BSTR text) {
        return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
    }
    BSTR text_ = nullptr;
};

}  // namespace orv::com
