/*
 * Serves IDispatch for the control's interface from a fixed table instead of a type library. Each
 * table row pairs a member name and DISPID with a small invoker that unpacks the VARIANT argument,
 * calls the matching virtual method on the object and packs its result. GetIDsOfNames and Invoke
 * hand the table to the shared dispatch helpers, and no type information is offered.
 */
#include "Kestrix/interface/KestrixLib.h"

namespace orv::kestrix {

namespace {

// The object pointer is the IORVBrenmarControl* that Invoke passes in, so casting back to that
// same type is a valid round trip through void*.
IORVBrenmarControl* Control(void* object) { return static_cast<IORVBrenmarControl*>(object); }

HRESULT InvokeSendMessage(void* object, VARIANT* args, VARIANT*) {
    // A script's null or missing text is the empty message.
    if (args[0].vt == VT_EMPTY || args[0].vt == VT_NULL)
        return Control(object)->SendMessage(nullptr);
    // Any other variant type, numbers included, is refused instead of being converted.
    if (args[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    return Control(object)->SendMessage(args[0].bstrVal);
}

HRESULT InvokeGetMessage(void* object, VARIANT*, VARIANT* result) {
    BSTR message = nullptr;
    HRESULT hr = Control(object)->GetMessage(&message);
    // The string is freed even on failure in case the method set one; on success its ownership
    // moves into the result variant.
    if (Failed(hr)) {
        SysFreeString(message);
        return hr;
    }
    result->vt = VT_BSTR;
    result->bstrVal = message;
    return hr;
}

HRESULT InvokeMessageAvailable(void* object, VARIANT*, VARIANT* result) {
    UINT count = 0;
    HRESULT hr = Control(object)->MessageAvailable(&count);
    if (Failed(hr)) return hr;
    result->vt = VT_UINT;
    result->uintVal = count;
    return hr;
}

// What the type library declares of IORVBrenmarControl.
const DispatchMember kMembers[] = {
    {L"SendMessage", DISPID_SENDMESSAGE, 1, InvokeSendMessage},
    {L"GetMessage", DISPID_GETMESSAGE, 0, InvokeGetMessage},
    {L"MessageAvailable", DISPID_MESSAGEAVAILABLE, 0, InvokeMessageAvailable},
};
constexpr size_t kMemberCount = sizeof kMembers / sizeof kMembers[0];

}  // namespace

// A count of zero is why GetTypeInfo refuses every index.
HRESULT IORVBrenmarControlDispatchImpl::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT IORVBrenmarControlDispatchImpl::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT IORVBrenmarControlDispatchImpl::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                      LCID, DISPID* ids) {
    return DispatchGetIDsOfNames(kMembers, kMemberCount, riid, names, count, ids);
}

HRESULT IORVBrenmarControlDispatchImpl::Invoke(DISPID id, REFIID riid, LCID, WORD flags,
                                               DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                               UINT* argError) {
    // Converting this to the interface first gives the invokers a pointer of the same type that
    // Control casts back to.
    return DispatchInvoke(kMembers, kMemberCount, static_cast<IORVBrenmarControl*>(this), id, riid,
                          flags, params, result, argError);
}

}  // namespace orv::kestrix
