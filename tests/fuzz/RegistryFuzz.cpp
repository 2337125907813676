// Settings files: any text either is refused with a RegistryError or reads
// as a hive that the writer writes back to a text that reads as the same
// hive, and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/Registry.h"

using orv::platform::RegistryError;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;

namespace {

// Every key below `path` holds the same values, and the same subkeys, in
// both hives.
void CheckSame(const RegistryHive& a, const RegistryHive& b, const std::string& path, int depth) {
    if (depth > 600) orv::fuzz::Fail("keys deeper than a hive may hold");
    std::vector<RegistryValue> va = a.Values(path), vb = b.Values(path);
    if (va.size() != vb.size()) orv::fuzz::Fail("a key lost or gained values on the way back");
    for (size_t i = 0; i < va.size(); ++i)
        if (va[i].name != vb[i].name || va[i].type != vb[i].type || va[i].data != vb[i].data)
            orv::fuzz::Fail("a value changed on the way back");
    std::vector<std::string> ka = a.SubKeys(path), kb = b.SubKeys(path);
    if (ka != kb) orv::fuzz::Fail("a key lost or gained subkeys on the way back");
    for (const std::string& name : ka)
        CheckSame(a, b, path.empty() ? name : path + "\\" + name, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    RegistryHive hive;
    try {
        hive = RegistryHive::Parse(text);
    } catch (const RegistryError&) {
        return 0;
    }
    const std::string written = hive.Serialize();
    RegistryHive back;
    try {
        back = RegistryHive::Parse(written);
    } catch (const RegistryError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        orv::fuzz::Fail("the writer wrote a text the reader refuses");
    }
    CheckSame(hive, back, "", 0);
    if (back.Serialize() != written) orv::fuzz::Fail("a second write differs from the first");
    return 0;
}
