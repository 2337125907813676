/*
 * Serves IDispatch calls from a static member table instead of a type library: names map to
 * DISPIDs by case-insensitive match, and DispatchInvoke checks the call's form, reorders the
 * arguments and calls the member's function with the object. InvokeByName is the caller's side of
 * the same two steps on any IDispatch.
 */
#include "platform/com/Dispatch.h"

#include <cwctype>

namespace orv::com {

namespace {

// Lowercases only ASCII A-Z on both sides, so "Foo" matches "fOO" but other letters must match
// exactly; it returns at the first difference or when both strings end together.
bool SameName(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        wchar_t x = *a, y = *b;
        if (x >= L'A' && x <= L'Z') x = x - L'A' + L'a';
        if (y >= L'A' && y <= L'Z') y = y - L'A' + L'a';
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// Linear search where the first row with the DISPID wins; an unknown DISPID gives NULL.
const DispatchMember* FindMember(const DispatchMember* table, size_t size, DISPID id) {
    for (size_t i = 0; i < size; ++i)
        if (table[i].id == id) return &table[i];
    return nullptr;
}

}  // namespace

void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->lVal = 0;
}

// Releases what the variant owns according to its tag, then resets it so a second clear frees
// nothing twice.
HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    switch (value->vt) {
        case VT_BSTR:
            SysFreeString(value->bstrVal);
            break;
        case VT_UNKNOWN:
            if (value->punkVal) value->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (value->pdispVal) value->pdispVal->Release();
            break;
        default:
            break;
    }
    VariantInit(value);
    return S_OK;
}

HRESULT DispatchGetIDsOfNames(const DispatchMember* table, size_t size, REFIID riid,
                              LPOLESTR* names, UINT count, DISPID* ids) {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // Zero names succeeds before names and ids are checked, so both may be NULL then.
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    // Every slot starts as DISPID_UNKNOWN, so names past the first keep it.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const DispatchMember* member = nullptr;
    for (size_t i = 0; names[0] && i < size && !member; ++i)
        if (SameName(names[0], table[i].name)) member = &table[i];
    if (member)
        ids[0] = member->id;
    else
        hr = DISP_E_UNKNOWNNAME;
    // Any extra (parameter) name fails the call even when the member was found and ids[0] is set.
    if (count > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
}

HRESULT DispatchInvoke(const DispatchMember* table, size_t size, void* object, DISPID id,
                       REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argError) {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const DispatchMember* member = FindMember(table, size, id);
    // The flags must contain DISPATCH_METHOD and nothing besides it and DISPATCH_PROPERTYGET: 1
    // and 3 pass, 2 (get alone) and 4 (put) do not.
    if (!member || !(flags & DISPATCH_METHOD) ||
        (flags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET)))
        return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none;
    if (!params) params = &none;
    if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
    if (params->cArgs != member->argCount) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs && !params->rgvarg) return E_POINTER;
    // Members take their arguments in call order; rgvarg holds them reversed.
    VARIANT args[4];
    if (member->argCount > 4) return DISP_E_BADPARAMCOUNT;
    // Shallow copies, so the member sees the caller's values without new references; with cArgs 2,
    // args[0] is rgvarg[1] and args[1] is rgvarg[0].
    for (UINT i = 0; i < params->cArgs; ++i) args[i] = params->rgvarg[params->cArgs - 1 - i];
    VARIANT local;
    VARIANT* out = result ? result : &local;
    VariantInit(out);
    HRESULT hr = member->invoke(object, args, out);
    // Reports rgvarg index cArgs - 1, the first argument in call order; two arguments give 1.
    if (hr == DISP_E_TYPEMISMATCH && argError && params->cArgs) *argError = params->cArgs - 1;
    // With no caller result, whatever the member returned into local is freed here.
    if (!result) VariantClear(&local);
    return hr;
}

HRESULT InvokeByName(IDispatch* object, const wchar_t* name, VARIANT* argument, VARIANT* result) {
    if (!object || !name) return E_POINTER;
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (Failed(hr)) return hr;
    DISPPARAMS params;
    params.rgvarg = argument;
    // A null argument means a call with none; otherwise it is a one-element rgvarg.
    params.cArgs = argument ? 1 : 0;
    UINT argError = 0;
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                          &params, result, nullptr, &argError);
}

HRESULT EventSinkImpl::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // All three interfaces get the same IDispatch pointer, with a reference added for the caller.
    if (!(riid == IID_IUnknown) && !(riid == IID_IDispatch) && !(riid == events_))
        return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDispatch*>(this);
    return S_OK;
}

HRESULT EventSinkImpl::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT EventSinkImpl::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

// Events arrive by DISPID, so names are never resolved.
HRESULT EventSinkImpl::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

}  // namespace orv::com
