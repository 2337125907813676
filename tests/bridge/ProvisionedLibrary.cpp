// A library for provisioning tests: installed from a package, loaded, then
// called by name, with the usual buffer-too-small convention. It can also
// end the process from its start-up or shutdown code (as $ORV_PROV_EXIT
// says: "constructor" or "destructor"), and use up its stack.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/TestEnvironment.h"

namespace {
constexpr int kAppOk = 0;
constexpr int kMoreData = 7;

bool ExitsIn(const char* code) {
    const std::optional<std::string> where = orvtest::Env("ORV_PROV_EXIT");
    return where && *where == code;
}

__attribute__((constructor)) void StartUp() {
    if (ExitsIn("constructor")) _exit(71);
}

__attribute__((destructor)) void ShutDown() {
    if (ExitsIn("destructor")) _exit(72);
}

volatile bool g_withoutEnd = true;

// The frame's bytes keep the recursion from becoming a loop.
int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_withoutEnd) return frame[0];
    return Recurse(depth + 1) + frame[0];
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ProvAnswer() { return 42; }

// Copies "echo: " + text into `out`, whose capacity is *size bytes.
__attribute__((visibility("default"))) int ProvEcho(const char* text, char* out, int* size) {
    if (!text || !size) return -1;
    const char prefix[] = "echo: ";
    const int needed = static_cast<int>(sizeof prefix - 1 + std::strlen(text) + 1);
    if (!out || *size < needed) {
        *size = needed;
        return kMoreData;
    }
    std::strcpy(out, prefix);
    std::strcat(out, text);
    *size = needed;
    return kAppOk;
}

// Waits up to ten seconds for the file `trigger`, then overflows its stack.
__attribute__((visibility("default"))) int ProvOverflow(const char* trigger) {
    struct stat found {};
    for (int i = 0; i < 2000 && stat(trigger, &found) != 0; ++i) usleep(5000);
    return Recurse(0);
}
}
