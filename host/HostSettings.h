// The host's settings, read from the registry under its product key on
// every call: nothing is cached, so a changed setting counts at once.
#pragma once

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// "Distrib" of the product key (the user's key when it exists, else the
// machine's), else the other product's "ORV_DIST", else "default". Never raises.
std::string GetHostDistribution();

// The host's environment: which update server, if any, it asks.
enum HostEnvironment : int {
    kHostEnvNoUpgrade = 0,
    kHostEnvProduct = 1,
    kHostEnvTest = 2,
    kHostEnvDevelopment = 3,
};

// "Environment" of the product key: "noupgrade", "test", "development", and
// anything else is the product. Never raises.
HostEnvironment GetHostEnvironment();

// The update servers, machine settings only: "UpdateServer" (production,
// https) and "TestUpdateServer" (the "test" environment, http), each a
// scheme, a host and an optional port; a missing or empty value gives the
// built-in one. "CaFile" names extra trusted roots, "" for none. Never raise.
std::string GetUpdateServer();
std::string GetTestUpdateServer();
std::string GetCaFile();

// Machine settings only; false only for a DWORD 0. Raise HostException kHostRegistry
// when the value cannot be read.
bool IsUpdateEnabled();
bool IsVerifyHostCertEnabled();

// A size or count limit from a machine DWORD of the product key; `fallback`
// when the value is missing, 0 or unreadable. Never raises.
unsigned long GetMachineLimit(const char* valueName, unsigned long fallback);

}  // namespace ORVBRENMARHOST_NAMESPACE
