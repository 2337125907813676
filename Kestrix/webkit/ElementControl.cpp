/*
 * Binds one <object> element to a control instance in the web process. Create loads the control,
 * gives it the page's site, requires its consent to be called by untrusted callers, and subscribes
 * an EventSink to its event connection point. ScriptFace builds the JavaScript object whose send,
 * get, available and listen functions reach the control's IDispatch by name through Call.
 * MessageReady events come back through the sink to Fire, which calls the listener that listen
 * stored. Release disconnects the sink and drops the control, and it runs again from the
 * destructor.
 */
#include "Kestrix/webkit/ElementControl.h"

#include <string>

#include "Kestrix/interface/ControlText.h"
#include "Kestrix/interface/KestrixLib.h"
#include "Kestrix/webkit/ControlLoader.h"
#include "Kestrix/webkit/PageSite.h"
#include "platform/com/ObjectSafety.h"

namespace orv::kestrix::webkit {

using namespace orv::com;

namespace {

// The page's handler for the control's events, holding the control weakly.
class EventSink final : public EventSinkImpl {
  public:
    // The owner is held weakly, so the control's reference to this sink never keeps the
    // ElementControl alive.
    explicit EventSink(std::weak_ptr<ElementControl> owner)
        : EventSinkImpl(DIID__IORVBrenmarControlEvents), owner_(std::move(owner)) {}

    ULONG AddRef() override { return ++refs_; }
    // The count starts at zero, so the sink deletes itself when the last holder's Release brings
    // it back to zero.
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // Only MessageReady is answered; every other DISPID is reported as not found.
        if (id != DISPID_MESSAGEREADY) return DISP_E_MEMBERNOTFOUND;
        // A sink that outlives its ElementControl just drops the event.
        if (auto owner = owner_.lock()) owner->Fire();
        return S_OK;
    }

  private:
    ~EventSink() = default;
    std::weak_ptr<ElementControl> owner_;
    std::atomic<ULONG> refs_{0};
};

using Weak = std::weak_ptr<ElementControl>;

// Frees the Weak that each script function owns; it is called when that function is destroyed.
void DropWeak(gpointer data) { delete static_cast<Weak*>(data); }

// Returning undefined gives the native callback a value to hand back, while the pending exception
// is what the script sees.
JSCValue* Throw(const char* text) {
    JSCContext* context = jsc_context_get_current();
    jsc_context_throw(context, text);
    return jsc_value_new_undefined(context);
}

// A missing argument, null and undefined are the empty message.
std::string ArgumentText(GPtrArray* args) {
    if (!args || args->len == 0) return std::string();
    auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
    if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) return std::string();
    // Any other value is turned into its string form, so the number 5 is sent as "5".
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

std::shared_ptr<ElementControl> ElementControl::Create(PageSite* site) {
    std::shared_ptr<ElementControl> self(new ElementControl);
    if (Failed(CreateControl(self->control_.Put()))) return nullptr;
    // The site is set first because the control judges the page from it when the safety options
    // are set next.
    if (auto withSite = self->control_.As<IObjectWithSite>(IID_IObjectWithSite))
        withSite->SetSite(static_cast<IServiceProvider*>(site));
    // As for a control on an Internet page: scripting needs its consent.
    auto safety = self->control_.As<IObjectSafety>(IID_IObjectSafety);
    if (!safety ||
        Failed(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                 INTERFACESAFE_FOR_UNTRUSTED_CALLER))) {
        // Release disconnects and drops the control at once, and nullptr goes back instead of a
        // half-usable object.
        self->Release();
        return nullptr;
    }
    auto container = self->control_.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (container && Succeeded(container->FindConnectionPoint(DIID__IORVBrenmarControlEvents,
                                                              self->point_.Put()))) {
        // The sink gets a weak_ptr made from self, so the control's hold on it does not keep this
        // object alive.
        ComPtr<IDispatch> sink(new EventSink(self));
        // A failed Advise clears point_, so Release later has no connection to undo.
        if (Failed(self->point_->Advise(sink.Get(), &self->cookie_))) self->point_.Reset();
    }
    return self;
}

ElementControl::~ElementControl() {
    // The listener is a weak value owned here and freed with the object.
    Release();
    if (listener_) g_object_unref(listener_);
}

void ElementControl::Release() {
    DisconnectFromPage(control_.Get(), point_, cookie_);
    control_.Reset();
}

void ElementControl::Fire() {
    // Nothing is called after Release has dropped the control, or before listen has set a
    // listener.
    if (!listener_ || !control_) return;
    // A page that is gone has no listener left: the event is dropped.
    JSCValue* listener = jsc_weak_value_get_value(listener_);
    if (!listener) return;
    JSCContext* context = jsc_value_get_context(listener);
    JSCValue* result = jsc_value_function_call(listener, G_TYPE_NONE);
    if (result) g_object_unref(result);
    // An exception thrown by the listener is discarded so that it does not reach whatever script
    // runs next.
    jsc_context_clear_exception(context);
    g_object_unref(listener);
}

HRESULT ElementControl::Call(const wchar_t* name, VARIANT* argument, VARIANT* result) {
    // The page's handlers run inside the call and may let the control go:
    // it lives until the call has returned.
    const ComPtr<IDispatch> control = control_;
    if (!control) return E_FAIL;
    return InvokeByName(control.Get(), name, argument, result);
}

JSCValue* ElementControl::ScriptFace(JSCContext* context) {
    JSCValue* face = jsc_value_new_object(context, nullptr, nullptr);
    auto add = [&](const char* name, GCallback callback) {
        // Each function owns its own heap Weak, freed through DropWeak, so the script object can
        // outlive this ElementControl; its calls then throw "the control is gone".
        JSCValue* fn = jsc_value_new_function_variadic(
            context, name, callback, new Weak(weak_from_this()), DropWeak, JSC_TYPE_VALUE);
        jsc_value_object_set_property(face, name, fn);
        g_object_unref(fn);
    };
    add("send", G_CALLBACK(+[](GPtrArray* args, gpointer data) -> JSCValue* {
            auto self = static_cast<Weak*>(data)->lock();
            if (!self) return Throw("the control is gone");
            // Invalid UTF-8 from the script is kept as U+FFFD instead of dropping the message.
            const std::wstring text = Utf8ToWideLenient(ArgumentText(args));
            VARIANT argument;
            argument.vt = VT_BSTR;
            argument.bstrVal = SysAllocStringLen(text.data(), text.size());
            VARIANT result;
            const HRESULT hr = self->Call(L"SendMessage", &argument, &result);
            // Both variants are cleared whether or not the call failed, which frees the BSTR built
            // above and anything returned.
            VariantClear(&argument);
            VariantClear(&result);
            if (Failed(hr)) return Throw("SendMessage failed");
            return jsc_value_new_undefined(jsc_context_get_current());
        }));
    add("get", G_CALLBACK(+[](GPtrArray*, gpointer data) -> JSCValue* {
            auto self = static_cast<Weak*>(data)->lock();
            if (!self) return Throw("the control is gone");
            VARIANT result;
            if (Failed(self->Call(L"GetMessage", nullptr, &result)))
                return Throw("GetMessage failed");
            std::string text;
            // A NULL string, which means no message is waiting, reads as the empty string, and so
            // does any text the UTF-8 conversion refuses.
            if (result.vt == VT_BSTR && result.bstrVal)
                text = WideToCodePage(result.bstrVal, SysStringLen(result.bstrVal), kCodePageUtf8);
            VariantClear(&result);
            return jsc_value_new_string(jsc_context_get_current(), text.c_str());
        }));
    add("available", G_CALLBACK(+[](GPtrArray*, gpointer data) -> JSCValue* {
            auto self = static_cast<Weak*>(data)->lock();
            if (!self) return Throw("the control is gone");
            VARIANT result;
            if (Failed(self->Call(L"MessageAvailable", nullptr, &result)))
                return Throw("MessageAvailable failed");
            // An empty result counts as zero messages.
            const double n = result.vt == VT_EMPTY ? 0 : static_cast<double>(result.uintVal);
            VariantClear(&result);
            return jsc_value_new_number(jsc_context_get_current(), n);
        }));
    add("listen", G_CALLBACK(+[](GPtrArray* args, gpointer data) -> JSCValue* {
            auto self = static_cast<Weak*>(data)->lock();
            if (!self) return Throw("the control is gone");
            if (!args || args->len == 0) return Throw("no listener");
            auto* listener = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
            if (!jsc_value_is_function(listener)) return Throw("no listener");
            // A second listen replaces the first, so only one listener is ever kept.
            if (self->listener_) g_object_unref(self->listener_);
            self->listener_ = jsc_weak_value_new(listener);
            return jsc_value_new_undefined(jsc_context_get_current());
        }));
    return face;
}

}  // namespace orv::kestrix::webkit
