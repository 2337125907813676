// One <object> element's control: created, sited and asked whether the page
// may script it, then called by the element's methods, and its MessageReady
// handed to the element's handlers. Natively only weak references lead to
// the page's objects, so the page never lives longer for it.
#pragma once

#include <jsc/jsc.h>

#include <cstdint>
#include <memory>

#include "platform/com/ConnectionPoints.h"
#include "platform/com/Dispatch.h"

namespace orv::kestrix::webkit {

class PageSite;

class ElementControl : public std::enable_shared_from_this<ElementControl> {
  public:
    // A control for a page, or nothing when it cannot be created or the
    // page may not script it (the control is then released at once).
    static std::shared_ptr<ElementControl> Create(PageSite* site);
    ~ElementControl();
    ElementControl(const ElementControl&) = delete;
    ElementControl& operator=(const ElementControl&) = delete;

    // The script object with the element's native methods (send, get,
    // available, listen), each holding this control weakly.
    JSCValue* ScriptFace(JSCContext* context);
    // Lets go of the control: its host is told to close.
    void Release();
    // MessageReady: calls the page's listener, if it still exists.
    void Fire();

  private:
    ElementControl() = default;
    orv::com::HRESULT Call(const wchar_t* name, orv::com::VARIANT* argument,
                           orv::com::VARIANT* result);

    orv::com::ComPtr<orv::com::IDispatch> control_;
    orv::com::ComPtr<orv::com::IConnectionPoint> point_;
    orv::com::DWORD cookie_ = 0;
    JSCWeakValue* listener_ = nullptr;
};

}  // namespace orv::kestrix::webkit
