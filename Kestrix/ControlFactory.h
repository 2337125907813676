// How the class factory makes a control. The control implements it.
#pragma once

#include "platform/com/ComBase.h"

namespace orv::kestrix {

// Creates one ORVBrenmarControl and hands out riid of it. With outer set
// the new object is aggregated (riid is then IID_IUnknown, the factory has
// checked that) and delegates its IUnknown to outer. A failed
// QueryInterface destroys the new object. E_OUTOFMEMORY when it cannot be
// made. Holds a module lock for the object's life.
orv::com::HRESULT CreateORVBrenmarControl(orv::com::IUnknown* outer, orv::com::REFIID riid,
                                          void** object);

}  // namespace orv::kestrix
