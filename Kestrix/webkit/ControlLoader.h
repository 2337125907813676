// Loads the control's library from its class registration and creates
// controls through the library's class factory, as the browser does for an
// <object> element. Only the control's own class is ever created.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"

namespace orv::kestrix::webkit {

// True when a page's classid attribute ("clsid:{...}", braces and case as
// written) names the control.
bool NamesControlClass(const std::string& classid);

// A new control, or a failure when the class is not registered or its
// library does not load. The library stays loaded for the process.
orv::com::HRESULT CreateControl(orv::com::IDispatch** control);

}  // namespace orv::kestrix::webkit
