// Interfaces of Windows' controls that have no form here (in-place
// activation, views, data transfer, class information, persistence): their
// IIDs only, so that an object can tell them apart when it refuses them.
#pragma once

#include "platform/com/ComBase.h"

namespace orv::com {

constexpr IID IID_IOleObject = GUID::Parse("00000112-0000-0000-C000-000000000046");
constexpr IID IID_IOleInPlaceObject = GUID::Parse("00000113-0000-0000-C000-000000000046");
constexpr IID IID_IOleWindow = GUID::Parse("00000114-0000-0000-C000-000000000046");
constexpr IID IID_IOleInPlaceActiveObject = GUID::Parse("00000117-0000-0000-C000-000000000046");
constexpr IID IID_IViewObject = GUID::Parse("0000010D-0000-0000-C000-000000000046");
constexpr IID IID_IDataObject = GUID::Parse("0000010E-0000-0000-C000-000000000046");
constexpr IID IID_IViewObject2 = GUID::Parse("00000127-0000-0000-C000-000000000046");
constexpr IID IID_IViewObjectEx = GUID::Parse("3AF24292-0C96-11CE-A0CF-00AA00600AB8");
constexpr IID IID_IOleInPlaceObjectWindowless = GUID::Parse("1C2056CC-5EF4-101B-8BC8-00AA003E3B29");
constexpr IID IID_IOleControl = GUID::Parse("B196B288-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IProvideClassInfo = GUID::Parse("B196B283-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IProvideClassInfo2 = GUID::Parse("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
constexpr IID IID_IPersistStreamInit = GUID::Parse("7FD52380-4E07-101B-AE2D-08002B2F49FB");
constexpr IID IID_ISupportErrorInfo = GUID::Parse("DF0B3D60-548F-101B-8E65-08002B2BD119");

// ISupportErrorInfo does have a form: it only answers which interfaces
// report errors.
class ISupportErrorInfo : public IUnknown {
  public:
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};

}  // namespace orv::com
