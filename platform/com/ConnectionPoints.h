// Connection points: how an object's events reach the sinks that scripts
// connect. ConnectionPoint keeps each sink in the apartment of the thread
// that connected it, so an event fired from any thread reaches the sink on
// that thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/Apartment.h"
#include "platform/com/ComBase.h"

namespace orv::com {

constexpr IID IID_IConnectionPointContainer = GUID::Parse("B196B284-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IEnumConnectionPoints = GUID::Parse("B196B285-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IConnectionPoint = GUID::Parse("B196B286-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IEnumConnections = GUID::Parse("B196B287-BAB4-101A-B69C-00AA00341D07");

class IConnectionPoint;
class IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk = nullptr;
    DWORD dwCookie = 0;
};

class IEnumConnections : public IUnknown {
  public:
    // Hands out AddRef'd sinks; S_FALSE when fewer than count were left.
    virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** copy) = 0;

  protected:
    ~IEnumConnections() = default;
};

class IEnumConnectionPoints : public IUnknown {
  public:
    virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

class IConnectionPoint : public IUnknown {
  public:
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

  protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
  public:
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};

// A snapshot enumerator over connection points (the container's whole map).
HRESULT CreateConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points,
                                        IEnumConnectionPoints** out);

// The connection point of one event interface, a member of its container.
// Its references are the container's (AddRef/Release go to the container),
// so it lives exactly as long as the object that fires through it.
//
// Sinks sit in slots: the first sink makes 4, a full array doubles (up to
// kMaxSlots), a free slot is reused, and a connection's cookie is its
// slot's index + 1. Each sink is registered in the apartment of the thread
// that called Advise; Advise from a thread without one fails with
// CO_E_NOTINITIALIZED.
class ConnectionPoint final : public IConnectionPoint {
  public:
    static constexpr size_t kMaxSlots = 1u << 16;

    // container: the owning object's IConnectionPointContainer (not AddRef'd).
    ConnectionPoint(IConnectionPointContainer* container, const IID& eventIid);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

    // Calls fn once for every connected sink (as the event interface), on
    // the sink's apartment thread: at once where that is the calling
    // thread, else queued there. Never holds a lock during a call. The
    // result is that of the last call made at once, S_OK for queued ones,
    // 0 without sinks.
    HRESULT ForEachSink(const std::function<HRESULT(IUnknown* sink)>& fn);

    // For tests and limits: the current size of the slot array.
    size_t SlotCount() const;

  private:
    struct Slot {
        std::shared_ptr<Apartment> apartment;  // empty: a free slot
        DWORD registration = 0;
    };

    IConnectionPointContainer* const container_;
    const IID eventIid_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
};

// What a page that goes does with an object it scripted: its sink is
// disconnected (point and cookie are emptied) and its site taken away, so
// that it holds nothing of the page. The caller then drops its reference.
void DisconnectFromPage(IUnknown* object, ComPtr<IConnectionPoint>& point, DWORD& cookie);

}  // namespace orv::com
