/*
 * Loads GIO and libproxy at run time with dlopen and fills one function-pointer table per library,
 * once per process under std::call_once. Loader does the work: Open must come first, since Resolve
 * does nothing without a handle; each Resolve stores what dlsym found and marks the loader
 * incomplete on any miss. A table is handed out only when Complete reports the library open and
 * every lookup found. A failed open or a missing symbol makes every later call return null as
 * well, because call_once does not run again after its lambda returns normally.
 */
#include "httpclient/DesktopProxyLibraries.h"

#include <dlfcn.h>

#include <mutex>

namespace ORVHttpClientLib {

namespace {

// Every symbol or none: a half-resolved table is never handed out.
class Loader {
  public:
    explicit Loader(const char* soname) : soname_(soname) {}
    template <typename Function>
    void Resolve(Function& slot, const char* name) {
        // Without a handle the slot keeps the zero from table{}, and Complete stays false because
        // handle_ is null.
        if (!handle_) return;
        void* symbol = dlsym(handle_, name);
        // A missing symbol still stores null in its slot, but the table as a whole is then
        // withheld.
        if (!symbol) complete_ = false;
        slot = reinterpret_cast<Function>(symbol);
    }
    bool Open() {
        // Kept for the process: GLib cannot be unloaded safely.
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        return handle_ != nullptr;
    }
    bool Complete() const { return handle_ && complete_; }

  private:
    const char* soname_;
    void* handle_ = nullptr;
    // Starts true so that only a failed lookup can clear it; Complete also requires the handle.
    bool complete_ = true;
};

}  // namespace

const GioFunctions* LoadGio() {
    static GioFunctions table{};
    static bool loaded = false;
    static std::once_flag once;
    // Concurrent first callers wait here, and an early return (library absent) still counts as
    // done, so loading is never retried.
    std::call_once(once, [] {
        Loader gio("libgio-2.0.so.0");
        if (!gio.Open()) return;
        gio.Resolve(table.schemaSourceGetDefault, "g_settings_schema_source_get_default");
        gio.Resolve(table.schemaSourceLookup, "g_settings_schema_source_lookup");
        gio.Resolve(table.schemaUnref, "g_settings_schema_unref");
        gio.Resolve(table.settingsNew, "g_settings_new");
        gio.Resolve(table.getChild, "g_settings_get_child");
        gio.Resolve(table.getString, "g_settings_get_string");
        gio.Resolve(table.getInt, "g_settings_get_int");
        gio.Resolve(table.getBoolean, "g_settings_get_boolean");
        gio.Resolve(table.getStrv, "g_settings_get_strv");
        // GObject and GLib come in as GIO's own dependencies.
        gio.Resolve(table.objectUnref, "g_object_unref");
        gio.Resolve(table.free, "g_free");
        gio.Resolve(table.strfreev, "g_strfreev");
        // True only when the library opened and all twelve symbols resolved.
        loaded = gio.Complete();
    });
    // loaded is written inside call_once, so every caller reads it only after that write has
    // finished.
    return loaded ? &table : nullptr;
}

const LibproxyFunctions* LoadLibproxy() {
    static LibproxyFunctions table{};
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        Loader proxy("libproxy.so.1");
        if (!proxy.Open()) return;
        proxy.Resolve(table.factoryNew, "px_proxy_factory_new");
        proxy.Resolve(table.getProxies, "px_proxy_factory_get_proxies");
        proxy.Resolve(table.freeProxies, "px_proxy_factory_free_proxies");
        proxy.Resolve(table.factoryFree, "px_proxy_factory_free");
        loaded = proxy.Complete();
    });
    return loaded ? &table : nullptr;
}

}  // namespace ORVHttpClientLib
