// The control's registration: the class keys under HKCR that let a browser
// find the library by the control's class id.
#pragma once

#include <string>

#include "platform/com/ComBase.h"

namespace orv::kestrix {

// The keys of the class, MODULE being the library's full path. Replaces
// an earlier registration of the class. Fails with SELFREG_E_CLASS when
// the registry cannot be written or the path is unknown.
orv::com::HRESULT RegisterControlClass(const std::string& modulePath);
// Removes the class's key with everything below it; CLSID itself stays.
// SELFREG_E_CLASS when the class still shows afterwards (the machine's
// registration, for a user) or the registry cannot be written.
orv::com::HRESULT UnregisterControlClass();

}  // namespace orv::kestrix
