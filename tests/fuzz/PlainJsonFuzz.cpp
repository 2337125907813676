// The plain-JSON paths against jsoncpp's own: a text the plain reader takes
// reads as jsoncpp reads it, and a value the plain writer takes is written
// as jsoncpp writes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/PlainJson.h"
#include "support/JsoncppReference.h"

using namespace ORVBRENMARHOST_NAMESPACE;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    Json::Value reference;
    const bool read = orvtest::JsoncppRead(text, reference);
    Json::Value plain;
    if (ReadPlainJson(text, plain) && (!read || !orvtest::SameJson(plain, reference)))
        orv::fuzz::Fail("the plain reader reads a text otherwise than jsoncpp");
    std::string written;
    if (read && WritePlainJson(reference, written) && written != orvtest::JsoncppWrite(reference))
        orv::fuzz::Fail("the plain writer writes a value otherwise than jsoncpp");
    return 0;
}
