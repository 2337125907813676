// Shared libraries that a program loads at the first call of one of their
// functions rather than at start-up. The build writes a stub for each such
// function (cmake/deferred-stubs.sh); its first call lands here.
//
// This is for libraries the program is linked with and needs: one that is
// missing fails the call that wanted it. An optional library, whose absence
// only means less is done, is opened by hand where it is used and its
// absence is an answer, not an error: the desktop's proxy libraries in
// httpclient/DesktopProxyLibraries.h.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace orv::platform {

// A library that cannot be loaded, or that lacks a function it should have.
class DeferredLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace orv::platform

extern "C" {

// The stubs' table, laid out by the generated assembly.
struct OrvDeferredTable {
    const char* const* sonames;
    const char* const* names;
    const std::uint32_t* libraryOf;
    void** slots;
    std::uint32_t count;
};

// Opens the library of function `index` once, fills the function's slot and
// returns the function; throws DeferredLibraryError when either is missing.
void* orv_deferred_resolve(const OrvDeferredTable* table, std::uint32_t index);
}
