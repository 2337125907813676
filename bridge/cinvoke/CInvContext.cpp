// The context: the last operation's error code and text.
#include <cerrno>
#include <cstring>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"

namespace orv::cinvoke {

namespace {
const char kSuccess[] = "call succeeded";
// Kept for when no copy of a text can be made.
const char kEmpty[] = "";

// Frees the message only when it is a copy made by SetErrorCopy, then marks the message as not
// owned.
void ReleaseText(CInvContext* context) {
    if (context->needsfree) Release(context->errormsg);
    context->needsfree = 0;
}
}  // namespace

void SetSuccess(CInvContext* context) { SetError(context, CINV_E_SUCCESS, kSuccess); }

// staticText is stored, not copied, so it must stay valid until the next error replaces it.
void SetError(CInvContext* context, int code, const char* staticText) {
    ReleaseText(context);
    context->errorcode = code;
    context->errormsg = const_cast<char*>(staticText);
}

void SetErrorCopy(CInvContext* context, int code, const char* text) {
    ReleaseText(context);
    context->errorcode = code;
    char* copy = CopyString(text ? text : kEmpty);
    // If the copy fails, the code is still set, but the message falls back to the empty text,
    // which is never freed.
    context->errormsg = copy ? copy : const_cast<char*>(kEmpty);
    context->needsfree = copy != nullptr;
}

void SetNoMemory(CInvContext* context) {
    // The system's own text, untranslated and constant (unlike strerror's buffer).
    SetError(context, CINV_E_NOMEM, strerrordesc_np(ENOMEM));
}

}  // namespace orv::cinvoke

using namespace orv::cinvoke;

extern "C" {

CInvContext* cinv_context_create(void) {
    auto* context = static_cast<CInvContext*>(Allocate(sizeof(CInvContext)));
    if (!context) return nullptr;
    // needsfree is set before SetSuccess because SetError first releases the old text and would
    // otherwise read an uninitialized flag.
    context->needsfree = 0;
    SetSuccess(context);
    return context;
}

const char* cinv_context_get_error_message(CInvContext* context) {
    return context ? context->errormsg : nullptr;
}

// A null context reports CINV_E_INVAL rather than a stored code.
int cinv_context_get_error_code(CInvContext* context) {
    return context ? context->errorcode : CINV_E_INVAL;
}

cinv_status_t cinv_context_delete(CInvContext* context) {
    if (!context) return CINV_ERROR;
    ReleaseText(context);
    Release(context);
    return CINV_SUCCESS;
}
}
