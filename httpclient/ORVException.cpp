#include "httpclient/ORVException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "httpclient/TextConvert.h"

namespace orvstd {

namespace {

// The qualified class name as the Windows run-time type information prints
// it, "class ns::Name", so that texts built from it read the same everywhere.
std::string QualifiedClassName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    return "class " + name;
}

}  // namespace

ORVException::ORVException(int errorCode, const wchar_t* text)
    : code(errorCode), message(text ? text : L"") {}

ORVException::~ORVException() = default;

std::wstring ORVException::ToString() const {
    std::wstring text = ConvertToWide(QualifiedClassName(typeid(*this)), "char");
    text += L" (ErrorNumber: ";
    text += std::to_wstring(code);
    text += L", ErrorMessage: ";
    text += message.empty() ? std::wstring(L"<no message>") : message;
    text += L", ErrorDescription: ";
    std::wstring description = GetDescription();
    text += description.empty() ? std::wstring(L"<no description>") : description;
    text += L")";
    return text;
}

StdLibException::StdLibException(int errorCode, const wchar_t* text)
    : ORVException(errorCode, text) {}

std::wstring StdLibException::GetDescription() const {
    switch (code) {
        ORV_STDLIB_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_CASE)
        default:
            return L"Unknown error.";
    }
}

ORVException* StdLibException::Clone() const { return new StdLibException(*this); }

void StdLibException::Rethrow() const { throw StdLibException(*this); }

}  // namespace orvstd
