// The functions of the pseudo-library "ORVBrenmarHost": plain C-signature
// functions that a page calls with ordinary call messages. Texts are copied
// out under one rule: *ioSize holds the buffer's capacity on entry and the
// text's length + 1 on return; kHostMoreData when the buffer is too small,
// else the text is copied with its terminating zero and 0 returned. A null
// pointer where a buffer, size or text is needed gives kHostBadParameter,
// and so does, during a page's call, a pointer outside that call's memory.
#pragma once

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class CInvDataTypeAlloc;

extern const char* const kNativeHostVersion;

int InitHost();
int LoadLibrary(const char* name, const char* configURL, char* outPath, int* ioSize,
                const char* uninitCall, const char* freeFunction);
int GetHostErrorString(int code, char* out, int* ioSize);
int GetNativeHostVersion(char* out, int* ioSize);
int GetOsVersion(char* out, int* ioSize);
int GetSpVersion(char* out, int* ioSize);
int GetUsbSupport(int* out);

// The entry point of a host function by its exact name; null for any other.
void* FindHostFunction(const std::string& name);

// While a page's call runs a host function on this thread, the functions
// use only memory of that call: a pointer anywhere else, or a block smaller
// than the size the page claims, is not written or read past its end.
class HostCallMemory {
  public:
    explicit HostCallMemory(const CInvDataTypeAlloc& memory);
    ~HostCallMemory();
    HostCallMemory(const HostCallMemory&) = delete;
    HostCallMemory& operator=(const HostCallMemory&) = delete;

  private:
    const CInvDataTypeAlloc* previous;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
