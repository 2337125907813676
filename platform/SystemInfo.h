// What the host tells a page about the machine: the operating system's name
// and whether USB host controllers are present. Readings come from files
// below a root folder, so tests can point them at a fixture tree.
#pragma once

#include <optional>
#include <string>

namespace orv::platform {

// The folder that "/etc", "/usr/lib" and "/sys" are read below; "/" unless
// set. Not thread-safe against concurrent readings.
void SetSystemInfoRoot(const std::string& root);
const std::string& SystemInfoRoot();

// PRETTY_NAME of etc/os-release, then of usr/lib/os-release, then the kernel
// name and release from uname. Empty when none of them gives a text.
std::optional<std::string> OperatingSystemName();

// True when sys/bus/usb/devices lists a root hub ("usb1", "usb2", ...).
bool HasUsbHostController();

}  // namespace orv::platform
