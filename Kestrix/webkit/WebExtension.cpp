// The web process's extension: every page's <object> elements that name the
// control get it, and a frame's controls are released when its document, the
// frame or the page itself goes away.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kestrix/webkit/ControlLoader.h"
#include "Kestrix/webkit/ElementControl.h"
#include "Kestrix/webkit/PageSite.h"
#include "platform/com/Apartment.h"

namespace orv::kestrix::webkit {
namespace {

using namespace orv::com;

constexpr char kPageScript[] =
#include "PageScript.inc"
    ;

struct FrameKey {
    uint64_t page;
    uint64_t frame;
    bool operator<(const FrameKey& other) const {
        return std::pair(page, frame) < std::pair(other.page, other.frame);
    }
};

// The frame a page script was installed in, held weakly: its document is
// the one whose elements that script gives controls.
struct FrameRef {
    FrameKey key;
    GWeakRef frame;
    FrameRef(const FrameKey& k, WebKitFrame* f) : key(k) { g_weak_ref_init(&frame, f); }
    ~FrameRef() { g_weak_ref_clear(&frame); }
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
};

// Each control starts a host process: a page gets no more than this many
// at a time.
constexpr size_t kMaxControlsPerPage = 16;

WebKitWebExtension* gExtension = nullptr;
// Never destroyed: at the web process's exit, releasing the controls would
// wake their host threads while the process takes down what they use. The
// hosts see their input end with the process instead.
std::shared_ptr<Apartment>& gApartment = *new std::shared_ptr<Apartment>;
std::map<FrameKey, std::vector<std::shared_ptr<ElementControl>>>& gControls =
    *new std::map<FrameKey, std::vector<std::shared_ptr<ElementControl>>>;

bool SamePage(const FrameKey& a, const FrameKey& b) { return a.page == b.page; }
bool SameFrame(const FrameKey& a, const FrameKey& b) { return !(a < b) && !(b < a); }

void ReleaseWhere(bool (*match)(const FrameKey&, const FrameKey&), const FrameKey& key) {
    std::vector<std::shared_ptr<ElementControl>> released;
    for (auto it = gControls.begin(); it != gControls.end();) {
        if (match(it->first, key)) {
            for (auto& control : it->second) released.push_back(std::move(control));
            it = gControls.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& control : released) control->Release();
}

struct ReleaseRef {
    FrameKey key;
    std::weak_ptr<ElementControl> control;
};

// The element left its document: its control goes, and no longer counts.
JSCValue* ReleaseForElement(GPtrArray*, gpointer data) {
    const auto* ref = static_cast<const ReleaseRef*>(data);
    std::shared_ptr<ElementControl> control = ref->control.lock();
    if (control) {
        auto it = gControls.find(ref->key);
        if (it != gControls.end()) {
            std::erase(it->second, control);
            if (it->second.empty()) gControls.erase(it);
        }
        control->Release();
    }
    return jsc_value_new_undefined(jsc_context_get_current());
}

// Called from the page's closure; data names the frame. Undefined for an
// element that does not name the control, null when it gets none.
JSCValue* CreateForElement(GPtrArray* args, gpointer data) {
    JSCContext* context = jsc_context_get_current();
    const auto* ref = static_cast<FrameRef*>(data);
    const FrameKey& key = ref->key;
    std::string classid;
    if (args && args->len > 0) {
        char* text = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, 0)));
        classid = text ? text : "";
        g_free(text);
    }
    // Whatever else a page names, no other registered library is loaded.
    if (!NamesControlClass(classid)) return jsc_value_new_undefined(context);
    size_t onPage = 0;
    for (const auto& [frame, controls] : gControls)
        if (frame.page == key.page) onPage += controls.size();
    if (onPage >= kMaxControlsPerPage) return jsc_value_new_null(context);
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref->frame)));
    if (!frame) return jsc_value_new_null(context);
    ComPtr<PageSite> site(new PageSite(gExtension, key.page, frame));
    g_object_unref(frame);
    std::shared_ptr<ElementControl> control = ElementControl::Create(site.Get());
    if (!control) return jsc_value_new_null(context);
    gControls[key].push_back(control);
    JSCValue* face = control->ScriptFace(context);
    JSCValue* release = jsc_value_new_function_variadic(
        context, "release", G_CALLBACK(ReleaseForElement), new ReleaseRef{key, control},
        [](gpointer d) { delete static_cast<ReleaseRef*>(d); }, JSC_TYPE_VALUE);
    jsc_value_object_set_property(face, "release", release);
    g_object_unref(release);
    return face;
}

// Frames whose end is watched, each once. A removed iframe sends its
// document nothing this extension sees: the frame object's end is the sign.
std::set<FrameKey>& gWatchedFrames = *new std::set<FrameKey>;

gboolean ReleaseEndedFrame(gpointer data) {
    std::unique_ptr<FrameKey> key(static_cast<FrameKey*>(data));
    ReleaseWhere(SameFrame, *key);
    return G_SOURCE_REMOVE;
}

void OnFrameGone(gpointer data, GObject*) {
    gWatchedFrames.erase(*static_cast<FrameKey*>(data));
    // Released from the main loop, not inside the engine's frame teardown.
    g_idle_add(ReleaseEndedFrame, data);
}

void WatchFrameEnd(WebKitFrame* frame, const FrameKey& key) {
    if (gWatchedFrames.insert(key).second)
        g_object_weak_ref(G_OBJECT(frame), OnFrameGone, new FrameKey(key));
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
    const FrameKey key{webkit_web_page_get_id(page), webkit_frame_get_id(frame)};
    // A new document in the frame: the old one's controls go, and with a new
    // main document every frame's do.
    if (webkit_frame_is_main_frame(frame)) {
        ReleaseWhere(SamePage, key);
    } else {
        ReleaseWhere(SameFrame, key);
        WatchFrameEnd(frame, key);
    }

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* install = jsc_context_evaluate(context, kPageScript, -1);
    JSCValue* create = jsc_value_new_function_variadic(
        context, nullptr, G_CALLBACK(CreateForElement), new FrameRef(key, frame),
        [](gpointer data) { delete static_cast<FrameRef*>(data); }, JSC_TYPE_VALUE);
    if (install && jsc_value_is_function(install)) {
        JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, create, G_TYPE_NONE);
        if (done) g_object_unref(done);
    }
    jsc_context_clear_exception(context);
    g_object_unref(create);
    if (install) g_object_unref(install);
    g_object_unref(context);
}

void OnPageGone(gpointer data, GObject*) {
    const FrameKey key{reinterpret_cast<uintptr_t>(data), 0};
    ReleaseWhere(SamePage, key);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_weak_ref(
        G_OBJECT(page), OnPageGone,
        reinterpret_cast<gpointer>(static_cast<uintptr_t>(webkit_web_page_get_id(page))));
}

gboolean RunApartment(gpointer) {
    if (gApartment) gApartment->RunPending();
    return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace orv::kestrix::webkit

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    using namespace orv::kestrix::webkit;
    gExtension = extension;
    // The controls live in the apartment of the web process's main thread;
    // calls posted to it from their host threads run from its main loop.
    gApartment = orv::com::Apartment::Enter();
    gApartment->SetWakeup([] { g_idle_add(RunApartment, nullptr); });
    g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(OnWindowObjectCleared), nullptr);
}
