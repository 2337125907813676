/*
 * Each connection point keeps sinks in an array of slots, and each slot holds the apartment that
 * registered the sink and its registration cookie there; the sink objects are held only by that
 * apartment. Advise and Unadvise change slots under the point's mutex but call into apartments
 * only after releasing it. ForEachSink and EnumConnections read slots under the lock and then call
 * out without it. Enumerators are snapshot objects that AddRef every item when made and release
 * them when deleted. DisconnectFromPage combines Unadvise with clearing the object's site.
 */
#include "platform/com/ConnectionPoints.h"

#include "platform/com/Site.h"

namespace orv::com {

namespace {

// A snapshot enumerator: it owns references to its items.
template <class Interface, class Item>
class SnapshotEnumerator final : public SingleInterfaceObject<Interface> {
  public:
    SnapshotEnumerator(const IID& iid, std::vector<Item> items)
        : SingleInterfaceObject<Interface>(iid), iid_(iid), items_(std::move(items)) {
        // The snapshot owns a reference to each item; the destructor releases them.
        for (Item& item : items_) Ref(item)->AddRef();
    }

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
        // fetched may be null only when count is 0 or 1.
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG done = 0;
        for (; done < count && position_ < items_.size(); ++done, ++position_) {
            out[done] = items_[position_];
            // The caller owns each item handed out.
            Ref(out[done])->AddRef();
        }
        if (fetched) *fetched = done;
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // Clamps at the end: with 5 items at position 3, Skip(4) moves to 5 and returns S_FALSE.
        size_t left = items_.size() - position_;
        position_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(Interface** copy) override {
        if (!copy) return E_POINTER;
        // The constructor AddRefs the copied items again, so the clone and this enumerator release
        // theirs independently.
        auto* clone = new (std::nothrow) SnapshotEnumerator(iid_, items_);
        if (!clone) return E_OUTOFMEMORY;
        clone->position_ = position_;
        clone->AddRef();
        *copy = clone;
        return S_OK;
    }

  private:
    ~SnapshotEnumerator() override {
        for (Item& item : items_) Ref(item)->Release();
    }
    static IUnknown* Ref(const CONNECTDATA& item) { return item.pUnk; }
    static IUnknown* Ref(IConnectionPoint* item) { return item; }

    const IID iid_;
    std::vector<Item> items_;
    size_t position_ = 0;
};

using ConnectionsEnumerator = SnapshotEnumerator<IEnumConnections, CONNECTDATA>;
using PointsEnumerator = SnapshotEnumerator<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace

HRESULT CreateConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points,
                                        IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* enumerator = new (std::nothrow) PointsEnumerator(IID_IEnumConnectionPoints, points);
    if (!enumerator) return E_OUTOFMEMORY;
    // Reference counts start at 0, so this AddRef is the caller's reference.
    enumerator->AddRef();
    *out = enumerator;
    return S_OK;
}

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& eventIid)
    : container_(container), eventIid_(eventIid) {}

ConnectionPoint::~ConnectionPoint() {
    std::vector<Slot> slots;
    {
        std::lock_guard lock(mutex_);
        // Slots are taken out under the lock and revoked after it; each sink is released on its
        // own apartment's thread.
        slots.swap(slots_);
    }
    for (Slot& slot : slots)
        if (slot.apartment) slot.apartment->Revoke(slot.registration);
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (!(riid == IID_IUnknown) && !(riid == IID_IConnectionPoint)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

// The point has no count of its own; its lifetime is the container's.
ULONG ConnectionPoint::AddRef() { return container_->AddRef(); }

ULONG ConnectionPoint::Release() { return container_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = eventIid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    container_->AddRef();
    *container = container_;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) {
        if (cookie) *cookie = 0;
        return E_POINTER;
    }
    *cookie = 0;
    ComPtr<IUnknown> events;
    HRESULT hr = sink->QueryInterface(eventIid_, events.PutVoid());
    // A sink lacking the event interface cannot connect.
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (Failed(hr)) return hr;
    std::shared_ptr<Apartment> apartment = Apartment::Current();
    if (!apartment) return CO_E_NOTINITIALIZED;
    DWORD registration = 0;
    // Registered before the mutex is taken; the apartment AddRefs the events pointer, and the
    // local reference goes at return.
    hr = apartment->Register(events.Get(), &registration);
    if (Failed(hr)) return hr;
    std::unique_lock lock(mutex_);
    size_t free = 0;
    while (free < slots_.size() && slots_[free].apartment) ++free;
    if (free == slots_.size()) {
        // Growth runs 4, 8, and so on up to 65536; a full 65536-slot array would grow to 131072,
        // over kMaxSlots, so the registration is revoked and the advise refused.
        size_t grown = slots_.empty() ? 4 : slots_.size() * 2;
        if (grown > kMaxSlots) {
            lock.unlock();
            apartment->Revoke(registration);
            return CONNECT_E_ADVISELIMIT;
        }
        slots_.resize(grown);
    }
    slots_[free] = Slot{apartment, registration};
    *cookie = static_cast<DWORD>(free + 1);
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    Slot slot;
    {
        std::lock_guard lock(mutex_);
        // Rejects 0, out-of-range and already freed cookies.
        if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1].apartment)
            return CONNECT_E_NOCONNECTION;
        slot = std::move(slots_[cookie - 1]);
        slots_[cookie - 1] = Slot{};
    }
    // Revoked outside the point's lock; the apartment releases the sink on its thread.
    return slot.apartment->Revoke(slot.registration);
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    std::vector<Slot> slots;
    {
        std::lock_guard lock(mutex_);
        // Copying shares the apartments, so GetLocal runs without the point's lock.
        slots = slots_;
    }
    // Only sinks of the caller's apartment can be handed to it.
    std::vector<ComPtr<IUnknown>> held;
    // held keeps each sink alive until the enumerator's constructor has AddRef'd it.
    std::vector<CONNECTDATA> items;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].apartment || !slots[i].apartment->IsOwnerThread()) continue;
        ComPtr<IUnknown> sink;
        if (Failed(slots[i].apartment->GetLocal(slots[i].registration, &sink))) continue;
        items.push_back({sink.Get(), static_cast<DWORD>(i + 1)});
        held.push_back(std::move(sink));
    }
    auto* enumerator = new (std::nothrow) ConnectionsEnumerator(IID_IEnumConnections, items);
    if (!enumerator) return E_OUTOFMEMORY;
    enumerator->AddRef();
    *connections = enumerator;
    return S_OK;
}

HRESULT ConnectionPoint::ForEachSink(const std::function<HRESULT(IUnknown* sink)>& fn) {
    size_t count;
    {
        std::lock_guard lock(mutex_);
        // Only slots present at the start are visited; each is reread under the lock, so one freed
        // meanwhile is skipped.
        count = slots_.size();
    }
    HRESULT last = S_OK;
    for (size_t i = 0; i < count; ++i) {
        Slot slot;
        {
            std::lock_guard lock(mutex_);
            if (i >= slots_.size() || !slots_[i].apartment) continue;
            slot = slots_[i];
        }
        HRESULT hr = slot.apartment->Call(slot.registration, fn);
        // Results from revoked sinks or a closed apartment don't count toward the result.
        if (hr != RPC_E_DISCONNECTED && hr != CONNECT_E_NOCONNECTION) last = hr;
    }
    return last;
}

size_t ConnectionPoint::SlotCount() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

void DisconnectFromPage(IUnknown* object, ComPtr<IConnectionPoint>& point, DWORD& cookie) {
    // Unadvise only when both a point and a cookie are set.
    if (point && cookie) point->Unadvise(cookie);
    cookie = 0;
    point.Reset();
    if (!object) return;
    ComPtr<IObjectWithSite> withSite;
    // The QueryInterface reference is held by withSite and released when it leaves scope.
    if (Succeeded(object->QueryInterface(IID_IObjectWithSite, withSite.PutVoid())))
        withSite->SetSite(nullptr);
}

}  // namespace orv::com
