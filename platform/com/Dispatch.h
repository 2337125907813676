// IDispatch, the scriptable face of an object, with the VARIANT it passes
// values in. There is no type library: an object describes its members in a
// DispatchTable, and DispatchGetIDsOfNames/DispatchInvoke serve calls from it.
#pragma once

#include <cstdint>

#include "platform/com/Bstr.h"
#include "platform/com/ComBase.h"

namespace orv::com {

using DISPID = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

constexpr IID IID_IDispatch = GUID::Parse("00020400-0000-0000-C000-000000000046");

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

// The types this layer carries, with their Windows numbers.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_UI4 = 19,
    VT_INT = 22,
    VT_UINT = 23,
};

class IDispatch;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        int32_t lVal;
        uint32_t ulVal;
        int intVal;
        UINT uintVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
    };
    VARIANT() : lVal(0) {}
};

// Empties a variant: frees its BSTR, releases its interface.
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

// Arguments in reverse order, as on Windows: rgvarg[cArgs - 1] is the first.
struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    UINT cArgs = 0;
    UINT cNamedArgs = 0;
};

struct EXCEPINFO {
    WORD wCode = 0;
    BSTR bstrSource = nullptr;
    BSTR bstrDescription = nullptr;
    HRESULT scode = 0;
};

// No type library exists here; GetTypeInfo has nothing to give.
class ITypeInfo;

class IDispatch : public IUnknown {
  public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argError) = 0;

  protected:
    ~IDispatch() = default;
};

// One member of a dispatch table. Methods are invoked with DISPATCH_METHOD
// or, as script engines call them, DISPATCH_METHOD | DISPATCH_PROPERTYGET.
struct DispatchMember {
    const wchar_t* name;
    DISPID id;
    UINT argCount;  // [in] arguments; a [retval] is not counted
    // Called with the arguments in call order (args[0] is the first) and a
    // result variant that is empty and never NULL.
    HRESULT (*invoke)(void* object, VARIANT* args, VARIANT* result);
};

// Names compare case-insensitively (ASCII), as for script callers. Unknown
// names get DISPID_UNKNOWN and DISP_E_UNKNOWNNAME; only the first name
// (the member) is resolved, parameter names are not supported.
HRESULT DispatchGetIDsOfNames(const DispatchMember* table, size_t size, REFIID riid,
                              LPOLESTR* names, UINT count, DISPID* ids);
// Checks the call's form (riid IID_NULL, flags, no named arguments, the
// argument count) and calls the member. argError names a bad argument by its
// position in params->rgvarg.
HRESULT DispatchInvoke(const DispatchMember* table, size_t size, void* object, DISPID id,
                       REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argError);

// Calls an object's member by name, as a script does: the name is looked up,
// then invoked as a method or property get with the one argument, if any.
HRESULT InvokeByName(IDispatch* object, const wchar_t* name, VARIANT* argument, VARIANT* result);

// The page's handler for an event interface, for a browser side to inherit:
// it answers IUnknown, IDispatch and the event interface, and has no type
// information or names; the heir counts references and takes the events
// in Invoke.
class EventSinkImpl : public IDispatch {
  public:
    explicit EventSinkImpl(const IID& events) : events_(events) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override;

  protected:
    ~EventSinkImpl() = default;

  private:
    const IID events_;
};

}  // namespace orv::com
