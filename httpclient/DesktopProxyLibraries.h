// The desktop's proxy libraries, GIO (for GNOME's settings) and libproxy
// (for automatic configuration), loaded the first time a download asks for
// the system proxy: a host that never downloads never maps them and their
// dependencies, which cost a start most of its time in the dynamic loader.
//
// These are opened by hand, not through the stubs of platform/DeferredLibraries.h:
// both are optional. The client is not linked with them, and a machine
// without one still downloads: without GIO the proxy comes from the
// environment, without libproxy there is no automatic configuration. The
// stubs are for libraries a program links and needs, where a missing one
// fails the call that wanted it.
#pragma once

#include <gio/gio.h>
#include <proxy.h>

namespace ORVHttpClientLib {

struct GioFunctions {
    decltype(&::g_settings_schema_source_get_default) schemaSourceGetDefault;
    decltype(&::g_settings_schema_source_lookup) schemaSourceLookup;
    decltype(&::g_settings_schema_unref) schemaUnref;
    decltype(&::g_settings_new) settingsNew;
    decltype(&::g_settings_get_child) getChild;
    decltype(&::g_settings_get_string) getString;
    decltype(&::g_settings_get_int) getInt;
    decltype(&::g_settings_get_boolean) getBoolean;
    decltype(&::g_settings_get_strv) getStrv;
    decltype(&::g_object_unref) objectUnref;
    decltype(&::g_free) free;
    decltype(&::g_strfreev) strfreev;
};
// Null when GIO cannot be loaded; loaded once per process and kept.
const GioFunctions* LoadGio();

struct LibproxyFunctions {
    decltype(&::px_proxy_factory_new) factoryNew;
    decltype(&::px_proxy_factory_get_proxies) getProxies;
    decltype(&::px_proxy_factory_free_proxies) freeProxies;
    decltype(&::px_proxy_factory_free) factoryFree;
};
// Null when libproxy cannot be loaded; loaded once per process and kept.
const LibproxyFunctions* LoadLibproxy();

}  // namespace ORVHttpClientLib
