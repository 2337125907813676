// The class factory of ORVBrenmarControl, the module's one class.
#pragma once

#include "platform/com/ClassFactory.h"

namespace orv::kestrix {

// A new factory, handed out as riid (IClassFactory or IUnknown).
orv::com::HRESULT GetControlClassFactory(orv::com::REFIID riid, void** object);

}  // namespace orv::kestrix
