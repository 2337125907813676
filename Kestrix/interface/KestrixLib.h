// The control's scriptable types: what a type library declares on Windows.
// Pages create the control by CLSID_ORVBrenmarControl; the GUIDs never
// change between versions.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"

namespace orv::kestrix {

using namespace orv::com;

constexpr GUID LIBID_KestrixLib = GUID::Parse("219CE63A-FDE8-41D0-AEE7-D4C4D763E15F");
constexpr IID IID_IORVBrenmarControl = GUID::Parse("63F86EE9-F738-4721-872D-530074C65D7E");
constexpr IID DIID__IORVBrenmarControlEvents = GUID::Parse("8F2542DF-406E-45C3-85C4-2C3AA0357E30");
constexpr CLSID CLSID_ORVBrenmarControl = GUID::Parse("22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC");
constexpr GUID APPID_Kestrix = GUID::Parse("B64F5788-98E2-4F9F-B899-E5299E1CF83C");

constexpr DISPID DISPID_MESSAGEREADY = 1;
constexpr DISPID DISPID_SENDMESSAGE = 2;
constexpr DISPID DISPID_GETMESSAGE = 3;
constexpr DISPID DISPID_MESSAGEAVAILABLE = 4;

// The control's interface; dual: callable directly and through IDispatch.
class IORVBrenmarControl : public IDispatch {
  public:
    virtual HRESULT SendMessage(BSTR msgIn) = 0;
    // The oldest message for the page; NULL when none waits.
    virtual HRESULT GetMessage(BSTR* msgOut) = 0;
    virtual HRESULT MessageAvailable(UINT* n) = 0;

  protected:
    ~IORVBrenmarControl() = default;
};

// The event interface is a dispinterface: a sink is any IDispatch that
// answers DIID__IORVBrenmarControlEvents; MessageReady comes as
// Invoke(DISPID_MESSAGEREADY, IID_NULL, ..., DISPATCH_METHOD) without
// arguments.

// IDispatch of IORVBrenmarControl, served from its dispatch table: the
// control inherits this and implements the three methods.
class IORVBrenmarControlDispatchImpl : public IORVBrenmarControl {
  public:
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

  protected:
    ~IORVBrenmarControlDispatchImpl() = default;
};

}  // namespace orv::kestrix
