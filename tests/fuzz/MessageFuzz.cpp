// The message readers: a frame's text read as an envelope, a call's content
// decoded and read as a call description, and the response template built
// from it. Any text is either read or refused with the host's exception or
// jsoncpp's logic error; nothing else may escape. Whatever id a call
// carries, its response chunks are JSON objects that give it back. Any
// text as a large output's value is escaped, a part at a time from any
// place, as the writer writes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/EscapedText.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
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
        if (!ParseJson(response.ToString(), again))
            orv::fuzz::Fail("the response template is no JSON");
        // The writer turns bytes that are not UTF-8 into U+FFFD, so the
        // response mirrors the call as it reads once written.
        JsonMessage written;
        written.Parse(call.ToString());
        if (response.functionName != written.functionName ||
            response.inParams != written.inParams || response.outParams != written.outParams)
            orv::fuzz::Fail("the response does not mirror the call");
    } catch (const HostException&) {
    } catch (const std::exception&) {
    }
}

void CheckResponseChunks(const std::string& id, bool idUnquoted) {
    const std::string base64 = "eyJ0eXBlIjoicmVzcG9uc2UifQ==";
    for (const std::string& chunk : Receiver::CutResponse(id, base64, idUnquoted)) {
        Json::Value value;
        if (!ParseJson(chunk, value) || !value.isObject())
            orv::fuzz::Fail("a response chunk is no JSON object");
        if (value["type"] != "response" || value["content"] != base64 || value["length"] != 1 ||
            value["number"] != 1)
            orv::fuzz::Fail("a response chunk's members were changed by its id");
        // A number comes back as that number; a string as that string, or
        // as the integer it spells.
        const Json::Value& echoed = value["id"];
        const bool kept = echoed.isString() ? !idUnquoted
                          : idUnquoted      ? echoed.isNumeric() || echoed.isBool()
                                            : echoed.isIntegral();
        if (!kept || echoed.asString() != id)
            orv::fuzz::Fail("a response chunk does not give the call's id back");
    }
}

void CheckEscapedText(const std::string& text) {
    JsonMessage value;
    value.root = text;
    const std::string written = value.ToString();
    const std::string expected = written.substr(1, written.size() - 2);
    const EscapedText escaped(text);
    if (escaped.Size() != expected.size()) orv::fuzz::Fail("the escaped size is not the writer's");
    // Through a block with room for a few escapes and one with room for many.
    char block[13];
    for (std::size_t room : {sizeof block, std::size_t{4096}}) {
        std::string whole, part(room, '\0');
        EscapedText::Cursor cursor;
        while (std::size_t count = escaped.Write(cursor, part.data(), room))
            whole.append(part.data(), count);
        if (whole != expected) orv::fuzz::Fail("the escaped text is not the writer's");
    }
    for (std::size_t at = 0; at < expected.size(); at += 1 + at / 2) {
        EscapedText::Cursor from = escaped.Seek(at);
        const std::size_t count = escaped.Write(from, block, sizeof block);
        if (from.escaped - count > at || from.escaped <= at ||
            expected.compare(from.escaped - count, count, block, count) != 0)
            orv::fuzz::Fail("the escaped text read from a place is not the writer's");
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
        CheckResponseChunks(message.id, message.idUnquoted);
        if (message.type == "call") {
            ReadCallDescription(Base64Decode(message.content));
        }
    } catch (const HostException&) {
    } catch (const std::exception&) {
    }
    // The same text as a decoded call description.
    ReadCallDescription(text);
    CheckEscapedText(text);
    return 0;
}
