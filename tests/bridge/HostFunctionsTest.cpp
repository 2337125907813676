// The host's own functions called directly, with the machine readings
// pointed at fixture trees.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "bridge/HostFunctions.h"
#include "platform/SystemInfo.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// Each subfolder is a tree that SetSystemInfoRoot points the machine readings at.
const std::string kFixtures = std::string(ORV_FIXTURES_DIR) + "/systeminfo/";

class HostFunctionsTest : public ::testing::Test {
  protected:
    // The root goes back to "/" so the readings in later tests see the real machine.
    void TearDown() override { orv::platform::SetSystemInfoRoot("/"); }
};

// This is the OS text expected when the tree has no usable files: the kernel's name and release,
// joined by a blank.
std::string UnameName() {
    struct utsname names {};
    uname(&names);
    return std::string(names.sysname) + " " + names.release;
}

}  // namespace

TEST_F(HostFunctionsTest, MachineReadings) {
    struct Case {
        std::string root;
        std::string os;
        int usb;
    } cases[] = {
        {kFixtures + "debian", "Debian GNU/Linux 12 (bookworm)", 1},
        {kFixtures + "fallback", "Fixture \"OS\" 1.0", 0},
        {kFixtures + "missing", UnameName(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        orv::platform::SetSystemInfoRoot(c.root);
        char text[128] = {};
        // The size is passed in as the capacity and comes back as the text length plus one.
        int size = sizeof text;
        EXPECT_EQ(GetOsVersion(text, &size), 0);
        EXPECT_EQ(text, c.os);
        EXPECT_EQ(size, static_cast<int>(c.os.size()) + 1);
        // It starts at -1 so that a written 0 is distinguishable.
        int usb = -1;
        EXPECT_EQ(GetUsbSupport(&usb), 0);
        EXPECT_EQ(usb, c.usb);
    }
}

// Every text function under the copy-out rule: too small a capacity reports
// the size and leaves the buffer alone, the exact capacity succeeds.
TEST_F(HostFunctionsTest, CopyOutRule) {
    orv::platform::SetSystemInfoRoot(kFixtures + "debian");
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to this pointer. That lets
        // GetHostErrorString's extra error-code argument be bound per case.
        int (*call)(char*, int*);
        std::string text;
    } cases[] = {
        {"GetNativeHostVersion", &GetNativeHostVersion, "3.1.1.1"},
        {"GetOsVersion", &GetOsVersion, "Debian GNU/Linux 12 (bookworm)"},
        {"GetSpVersion", &GetSpVersion, "0"},
        {"GetHostErrorString(10015)",
         [](char* out, int* size) { return GetHostErrorString(10015, out, size); },
         "Unable to load library from the given URL."},
        {"GetHostErrorString(0)",
         [](char* out, int* size) { return GetHostErrorString(0, out, size); }, "No error."},
        {"GetHostErrorString(10081)",
         [](char* out, int* size) { return GetHostErrorString(10081, out, size); },
         "Unspecified error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int exact = static_cast<int>(c.text.size()) + 1;
        char buffer[128];
        // The '#' fill shows writes. A failed call leaves buffer[0] as '#', and a successful one
        // leaves buffer[exact], the byte after the NUL, untouched.
        std::memset(buffer, '#', sizeof buffer);
        // The size is one byte short. For example, for "0" exact is 2, so a size of 1 gives 10002
        // and the size comes back as 2.
        int size = exact - 1;
        EXPECT_EQ(c.call(buffer, &size), 10002);
        EXPECT_EQ(size, exact);
        EXPECT_EQ(buffer[0], '#');

        // A null buffer with size 0 is answered with the needed size, whereas a null buffer with
        // size 64 is refused with 10009.
        size = 0;
        EXPECT_EQ(c.call(nullptr, &size), 10002);  // a size query
        EXPECT_EQ(size, exact);

        size = exact;
        EXPECT_EQ(c.call(buffer, &size), 0);
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_EQ(buffer[exact], '#');

        EXPECT_EQ(c.call(buffer, nullptr), 10009);
        size = 64;
        EXPECT_EQ(c.call(nullptr, &size), 10009);
    }
    EXPECT_EQ(GetUsbSupport(nullptr), 10009);
}

TEST_F(HostFunctionsTest, TableHoldsExactlyTheHostFunctions) {
    for (const char* name : {"InitHost", "LoadLibrary", "GetHostErrorString", "GetOsVersion",
                             "GetSpVersion", "GetNativeHostVersion", "GetUsbSupport"})
        EXPECT_NE(FindHostFunction(name), nullptr) << name;
    // Lookup matches whole names with case, so an empty name, a lowercase initial, a trailing
    // blank and functions outside the table all give null.
    for (const char* name : {"", "initHost", "GetUsbSupport ", "FindHostFunction", "main"})
        EXPECT_EQ(FindHostFunction(name), nullptr) << name;
}
