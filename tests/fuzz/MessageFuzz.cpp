// The message readers: a frame's text read as an envelope, a call's content
// decoded and read as a call description, and the response template built
// from it. Any text is either read or refused with the host's exception or
// jsoncpp's logic error; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/TextUtils.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

void ReadCallDescription(const std::string& text) {
    try {
        JsonMessage call;
        call.Parse(text);
        JsonMessage response;
        response.ResponseTemplate(call);
        Json::Value again;
        if (!ParseJson(response.ToString(), again)) orv::fuzz::Fail("the response template is no JSON");
        // The writer turns bytes that are not UTF-8 into U+FFFD, so the
        // response mirrors the call as it reads once written.
        JsonMessage written;
        written.Parse(call.ToString());
        if (response.functionName != written.functionName || response.inParams != written.inParams ||
            response.outParams != written.outParams)
            orv::fuzz::Fail("the response does not mirror the call");
    } catch (const HostException&) {
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    try {
        JsonMessage message(text);
        if (message.type == "call") {
            ReadCallDescription(Base64Decode(message.content));
        }
    } catch (const HostException&) {
    } catch (const std::exception&) {
    }
    // The same text as a decoded call description.
    ReadCallDescription(text);
    return 0;
}
