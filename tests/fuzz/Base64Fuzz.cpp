// Base64 decoding of call contents: any text either decodes or fails with
// 10081, and whatever decodes survives a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/HostException.h"
#include "host/TextUtils.h"

using namespace ORVBRENMARHOST_NAMESPACE;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::string decoded = Base64Decode(text);
        if (decoded.size() > text.size()) orv::fuzz::Fail("decoded text longer than its base64");
        if (!decoded.empty()) {
            std::string encoded = Base64Encode(
                reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size());
            if (Base64Decode(encoded) != decoded)
                orv::fuzz::Fail("decode(encode(decode(x))) differs");
        }
    } catch (const HostException& e) {
        if (e.GetCode() != 10081) orv::fuzz::Fail("decoding failed with a code other than 10081");
    }
    // The encoder's output is always accepted and gives the bytes back.
    if (size > 0) {
        std::string encoded = Base64Encode(data, static_cast<unsigned>(size));
        if (encoded.size() != (size + 2) / 3 * 4) orv::fuzz::Fail("encoded length");
        if (Base64Decode(encoded) != text) orv::fuzz::Fail("decode(encode(x)) differs");
    }
    return 0;
}
