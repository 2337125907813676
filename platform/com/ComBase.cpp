/*
 * Formats GUIDs as text and answers QueryInterface from a table whose entries each turn the object
 * pointer into the matching base.
 */
#include "platform/com/ComBase.h"

#include <cstdio>

namespace orv::com {

std::string GUID::ToString() const {
    // 38 characters and the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1,
                  Data2, Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5],
                  Data4[6], Data4[7]);
    return text;
}

HRESULT QueryFromMap(void* object, const InterfaceEntry* map, size_t count, REFIID riid,
                     void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (count == 0) return E_NOINTERFACE;
    IUnknown* found = nullptr;
    // IID_IUnknown maps to the first entry, so every query for it yields the same pointer; other
    // IIDs take the first matching entry.
    if (riid == IID_IUnknown) {
        found = map[0].cast(object);
    } else {
        for (size_t i = 0; i < count && !found; ++i)
            if (*map[i].iid == riid) found = map[i].cast(object);
    }
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    *out = found;
    return S_OK;
}

}  // namespace orv::com
