// The control's error codes and the text each one shows the page. One list
// holds name, code and text; the enumeration and GetAxErrorDescription are
// both made from it, so a code cannot lose its text. The codes (11001-11010)
// do not overlap the host's, so a page can tell whose failure it sees.
// Values and texts never change: pages and tests rely on them as they are.
#pragma once

// X(name, code, text)
#define ORV_AX_ERROR_MAP(X)                                                           \
    X(kAxNoError, 0, "No error.")                                                     \
    X(kAxNoHostPath, 11001, "Unable to get Host path.")                               \
    X(kAxLogPath, 11002, "Error when getting log path.")                              \
    X(kAxPipe, 11003, "Error when creating pipe.")                                    \
    X(kAxMutex, 11004, "Error when working with mutex.")                              \
    X(kAxProtectedMode, 11005, "Wrong IE integrity level or Protected Mode.")         \
    X(kAxHostIo, 11006, "Error when reading or writing message from or to the Host.") \
    X(kAxDirectiveFormat, 11007, "Wrong format of Directive message.")                \
    X(kAxCookie, 11008, "Error retrieving cookie.")                                   \
    X(kAxParse, 11009, "Error parsing message.")

namespace orv::kestrix {

enum AxError : int {
#define ORV_AX_ERROR_ENUM(name, code, text) name = code,
    ORV_AX_ERROR_MAP(ORV_AX_ERROR_ENUM)
#undef ORV_AX_ERROR_ENUM
    // A failed host start, a standard exception or anything else. It has no
    // row above, so its text reads "Unspecified error".
    kAxUnspecified = 11010,
};

}  // namespace orv::kestrix
