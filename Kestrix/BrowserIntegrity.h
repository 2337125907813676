// What the browser process says about its own confinement. A browser that
// runs the control in a sandbox must not get a host started from it: the
// host would run outside that sandbox.
#pragma once

#include <cstdint>

#include "Kestrix/ControlLogging.h"

namespace orv::kestrix {

// The signature a browser side exports under the name
// "IEIsProtectedModeProcess": an HRESULT, the flag through the pointer.
using ProtectedModeQuery = int32_t (*)(int32_t* protectedMode);

// Asks the running program; without the function the answer is E_NOTIMPL
// and false. A definite answer (S_OK or E_NOTIMPL) is kept for the process.
int32_t QueryProtectedMode(int32_t* protectedMode);

// True for a process under a seccomp filter, as sandboxed browser processes
// are, and when the status cannot be read.
bool IsIEProcessIntegrityLevelLow(Logger& log);

}  // namespace orv::kestrix
