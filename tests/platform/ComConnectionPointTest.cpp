// Connection points and apartments: sinks in slots, and events that reach
// each sink on the thread of the apartment that connected it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/Com.h"

namespace orv::com {
namespace {

using namespace std::chrono_literals;

// Tests drive a ConnectionPoint owned by a test Source, using Sink objects that count references
// and record the threads of their Invoke and Release calls. Each fixture test enters an apartment
// on the test thread in SetUp and closes it in TearDown. An event fired on the thread whose
// apartment connected a sink reaches that sink at once. An event fired from another thread waits
// in the connecting apartment's queue until that apartment runs its pending calls. Cookies are
// one-based slot numbers: freed ones are reused, and the slot array doubles when full. The last
// test checks the Apartment queue by itself.
constexpr IID kEvents = GUID::Parse("11111111-2222-3333-4444-555555555555");

// A sink that answers the event interface and records on which threads it
// was called and released.
class Sink final : public IDispatch {
  public:
    // With answersEvents false the sink refuses kEvents, so Advise answers CONNECT_E_CANNOTCONNECT
    // and keeps no reference, as the refusal test shows.
    explicit Sink(bool answersEvents = true) : answersEvents_(answersEvents) {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || (answersEvents_ && riid == kEvents)) {
            // The reference taken here belongs to the caller; refs starts at 1 for the stack
            // owner, so a count back at 1 means every reference handed out was returned.
            AddRef();
            *out = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Release can run on another apartment's thread, so its record is taken under the mutex;
    // reaching zero frees nothing because every sink lives on the stack.
    ULONG Release() override {
        std::lock_guard lock(mutex);
        releaseThreads.push_back(std::this_thread::get_id());
        return --refs;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Tests compare callThreads with the thread that advised the sink, and lastId with the dispid
    // that Fire sends.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        std::lock_guard lock(mutex);
        callThreads.push_back(std::this_thread::get_id());
        lastId = id;
        return S_OK;
    }

    // Atomic because AddRef and Release can come from the test thread and from apartment threads
    // at once.
    std::atomic<ULONG> refs{1};
    std::mutex mutex;
    std::vector<std::thread::id> callThreads;
    std::vector<std::thread::id> releaseThreads;
    DISPID lastId = 0;

  private:
    bool answersEvents_;
};

// The owner of a connection point, as a control would hold one.
class Source final : public IConnectionPointContainer {
  public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
            AddRef();
            *out = static_cast<IConnectionPointContainer*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
        // The container has one point, so the enumerator lists exactly that one.
        return CreateConnectionPointEnumerator({&point}, out);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
        // Only the event interface has a point here; any other IID gets CONNECT_E_NOCONNECTION and
        // out is left as it was.
        if (!(iid == kEvents)) return CONNECT_E_NOCONNECTION;
        // The point's references are counted on this container: after one FindConnectionPoint,
        // source.refs reads 2.
        point.AddRef();
        *out = &point;
        return S_OK;
    }
    // ForEachSink hands each connected sink to the lambda. Sinks of the calling thread's apartment
    // are invoked at once, and the others are queued to their apartments. Fire still returns S_OK
    // when calls were only queued.
    HRESULT Fire() {
        return point.ForEachSink([](IUnknown* sink) {
            ComPtr<IDispatch> dispatch;
            // Dispid 1 is what the tests later read back from lastId.
            HRESULT hr = sink->QueryInterface(IID_IDispatch, dispatch.PutVoid());
            if (Failed(hr)) return hr;
            DISPPARAMS none;
            return dispatch->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                                    nullptr, nullptr, nullptr);
        });
    }

    std::atomic<ULONG> refs{1};
    // The point is built with this container and kEvents as its connection interface, which
    // GetConnectionInterface and GetConnectionPointContainer return.
    ConnectionPoint point{this, kEvents};
};

// Runs the body on a thread of its own that has entered an apartment.
class ApartmentTest : public ::testing::Test {
  protected:
    // Enter makes the test thread the owner of an apartment, so sinks advised in the body belong
    // to it. Close in TearDown ends it after each test.
    void SetUp() override { apartment = Apartment::Enter(); }
    void TearDown() override { apartment->Close(); }
    std::shared_ptr<Apartment> apartment;
};

using ConnectionPointTest = ApartmentTest;

TEST_F(ConnectionPointTest, FreedCookiesAreReusedAndTheArrayDoublesWhenFull) {
    // Sinks outlive the source, which lets go of them as it ends.
    std::vector<std::unique_ptr<Sink>> sinks;
    Sink again, fifth;
    Source source;
    std::vector<DWORD> cookies;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        DWORD cookie = 0;
        ASSERT_EQ(source.point.Advise(sinks.back().get(), &cookie), S_OK);
        cookies.push_back(cookie);
    }
    // Cookies start at 1, so 0 never names a connection.
    EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4}));
    EXPECT_EQ(source.point.SlotCount(), 4u);

    // Freeing cookie 2 empties slot 2. The next Advise fills that free slot instead of growing, so
    // the count stays at 4.
    EXPECT_EQ(source.point.Unadvise(2), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(source.point.Advise(&again, &cookie), S_OK);
    EXPECT_EQ(cookie, 2u);
    EXPECT_EQ(source.point.SlotCount(), 4u);

    // All four slots are full, so the fifth connection doubles the array to 8 and takes cookie 5,
    // leaving slots 6 to 8 free.
    EXPECT_EQ(source.point.Advise(&fifth, &cookie), S_OK);
    EXPECT_EQ(cookie, 5u);
    EXPECT_EQ(source.point.SlotCount(), 8u);

    // 0 lies below the first cookie, and 9 and 100 lie beyond the 8 slots.
    for (DWORD bad : {0u, 9u, 100u})
        EXPECT_EQ(source.point.Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
    EXPECT_EQ(source.point.Unadvise(6), CONNECT_E_NOCONNECTION);  // a free slot
    EXPECT_EQ(source.point.Unadvise(5), S_OK);
    // The slot is free after the first Unadvise, so a repeat is refused.
    EXPECT_EQ(source.point.Unadvise(5), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(fifth.refs, 1u);  // released once it was unadvised
}

TEST_F(ConnectionPointTest, RefusesWhatCannotConnect) {
    Sink sink, stranger(false);
    Source source;
    DWORD cookie = 7;
    // The cookie is zeroed even when Advise fails, here from 7 to 0.
    EXPECT_EQ(source.point.Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(source.point.Advise(&sink, nullptr), E_POINTER);
    cookie = 7;
    // The sink does not answer kEvents, so no slot is taken and no reference is kept.
    EXPECT_EQ(source.point.Advise(&stranger, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(stranger.refs, 1u);

    // This thread has entered no apartment, so it cannot connect: CO_E_NOTINITIALIZED, with the
    // cookie zeroed.
    std::thread([&] {
        DWORD other = 7;
        EXPECT_EQ(source.point.Advise(&sink, &other), CO_E_NOTINITIALIZED);
        EXPECT_EQ(other, 0u);
    }).join();
    // None of the refused calls took a slot or a reference.
    EXPECT_EQ(source.point.SlotCount(), 0u);
    EXPECT_EQ(sink.refs, 1u);
}

TEST_F(ConnectionPointTest, IsReachedThroughItsContainerAndSharesItsReferences) {
    Source source;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(source.FindConnectionPoint(kEvents, point.Put()), S_OK);
    // One reference from the owner plus the one handed out with the point.
    EXPECT_EQ(source.refs, 2u);
    IID iid;
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, kEvents);
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(point->GetConnectionPointContainer(container.Put()), S_OK);
    EXPECT_EQ(container.Get(), &source);
    void* out = nullptr;
    // The point answers neither the event interface it serves nor its container's interface.
    EXPECT_EQ(point->QueryInterface(kEvents, &out), E_NOINTERFACE);
    EXPECT_EQ(point->QueryInterface(IID_IConnectionPointContainer, &out), E_NOINTERFACE);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(source.EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* items[2] = {};
    ULONG fetched = 0;
    // Asking for 2 items when only one point exists gives S_FALSE with fetched 1.
    EXPECT_EQ(points->Next(2, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(items[0], &source.point);
    // Next hands out a reference with each item, so it must be released before the count is
    // checked.
    items[0]->Release();
    points.Reset();
    container.Reset();
    point.Reset();
    // The references from the point, the container and the enumerator are all gone, leaving only
    // the owner's 1.
    EXPECT_EQ(source.refs, 1u);
}

TEST_F(ConnectionPointTest, EnumeratesTheConnectedSinksWithTheirCookies) {
    Sink a, b;
    Source source;
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(source.point.Advise(&a, &ca), S_OK);
    ASSERT_EQ(source.point.Advise(&b, &cb), S_OK);
    // Only b remains connected, in slot cb.
    ASSERT_EQ(source.point.Unadvise(ca), S_OK);
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(source.point.EnumConnections(connections.Put()), S_OK);
    CONNECTDATA items[3];
    ULONG fetched = 0;
    // Asking for 3 items with one connection gives S_FALSE.
    EXPECT_EQ(connections->Next(3, items, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(items[0].dwCookie, cb);
    EXPECT_EQ(items[0].pUnk, static_cast<IUnknown*>(&b));
    // pUnk carries a reference for the caller.
    items[0].pUnk->Release();
    EXPECT_EQ(connections->Reset(), S_OK);
    // Skipping past the single connection returns S_FALSE.
    EXPECT_EQ(connections->Skip(2), S_FALSE);
    EXPECT_EQ(source.point.EnumConnections(nullptr), E_POINTER);
}

TEST_F(ConnectionPointTest, FiresAtOnceOnTheOwnersThread) {
    Sink sink;
    Source source;
    DWORD cookie = 0;
    ASSERT_EQ(source.point.Advise(&sink, &cookie), S_OK);
    // Fired on the thread whose apartment connected the sink, the Invoke runs inline, so nothing
    // is left pending.
    EXPECT_EQ(source.Fire(), S_OK);
    ASSERT_EQ(sink.callThreads.size(), 1u);
    EXPECT_EQ(sink.callThreads[0], std::this_thread::get_id());
    EXPECT_EQ(sink.lastId, 1);
    EXPECT_EQ(apartment->PendingCount(), 0u);
}

TEST_F(ConnectionPointTest, AnEventFiredElsewhereReachesEachSinkOnItsApartmentsThread) {
    Sink mine, theirs;
    Source source;
    DWORD cookie = 0;
    ASSERT_EQ(source.point.Advise(&mine, &cookie), S_OK);

    // A second apartment thread connects its own sink and then serves calls.
    std::atomic<bool> connected{false}, stop{false};
    std::thread::id otherId;
    std::thread other([&] {
        // The second thread gets an apartment of its own, and sinks it advises belong to that
        // apartment.
        auto own = Apartment::Enter();
        otherId = std::this_thread::get_id();
        DWORD c = 0;
        EXPECT_EQ(source.point.Advise(&theirs, &c), S_OK);
        connected = true;
        while (!stop) own->WaitAndRun(10ms);
        own->RunPending();
        own->Close();
    });
    while (!connected) std::this_thread::sleep_for(1ms);

    // The reader thread fires: nothing runs until each owner takes its calls.
    std::thread([&] { EXPECT_EQ(source.Fire(), S_OK); }).join();
    // Wait up to 10s for the other thread to run its queued call, without holding the mutex while
    // sleeping.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(theirs.mutex);
            if (!theirs.callThreads.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // The call for this apartment's sink is still queued until this thread runs it.
    EXPECT_TRUE(mine.callThreads.empty());
    // Exactly one call was queued here, the event for mine.
    EXPECT_EQ(apartment->RunPending(), 1u);
    ASSERT_EQ(mine.callThreads.size(), 1u);
    EXPECT_EQ(mine.callThreads[0], std::this_thread::get_id());
    {
        std::lock_guard lock(theirs.mutex);
        ASSERT_EQ(theirs.callThreads.size(), 1u);
        EXPECT_EQ(theirs.callThreads[0], otherId);
    }
    stop = true;
    other.join();
    // Its apartment closed: the sink was let go there, and firing skips it.
    {
        std::lock_guard lock(theirs.mutex);
        EXPECT_EQ(theirs.refs, 1u);
        // Every release of theirs happened on the thread whose apartment connected it.
        for (auto id : theirs.releaseThreads) EXPECT_EQ(id, otherId);
    }
    // Closing the other apartment removed its sink, so this inline fire reaches only mine, making
    // 2 calls.
    EXPECT_EQ(source.Fire(), S_OK);
    EXPECT_EQ(mine.callThreads.size(), 2u);
}

TEST_F(ConnectionPointTest, ASinkRevokedFromAnotherThreadIsReleasedOnItsOwn) {
    Sink sink;
    // On the heap so that it can be deleted on another thread below.
    auto* source = new Source;
    DWORD cookie = 0;
    ASSERT_EQ(source->point.Advise(&sink, &cookie), S_OK);
    // A queued event whose sink is gone by the time it runs is dropped.
    std::thread([&] {
        // Fired from a thread with no apartment, the event is queued for this apartment rather
        // than invoked.
        EXPECT_EQ(source->Fire(), S_OK);
        EXPECT_EQ(source->point.Unadvise(cookie), S_OK);
    }).join();
    // The owner's reference plus one still held, because the release waits for this apartment's
    // thread.
    EXPECT_EQ(sink.refs, 2u);
    // Two calls run: the queued event, dropped because its sink was unadvised, and the release.
    EXPECT_EQ(apartment->RunPending(), 2u);
    EXPECT_TRUE(sink.callThreads.empty());
    EXPECT_EQ(sink.refs, 1u);
    for (auto id : sink.releaseThreads) EXPECT_EQ(id, std::this_thread::get_id());

    // The same when the whole source goes on another thread.
    ASSERT_EQ(source->point.Advise(&sink, &cookie), S_OK);
    // Destroying the source elsewhere queues its sink's release for this apartment in the same
    // way.
    std::thread([&] { delete source; }).join();
    EXPECT_EQ(sink.refs, 2u);
    // The queued release runs here, bringing the count back to the owner's 1.
    apartment->RunPending();
    EXPECT_EQ(sink.refs, 1u);
}

TEST(ComApartment, CallsPostedFromAnyThreadRunInOrderOnTheOwner) {
    auto apartment = Apartment::Enter();
    // A second Enter on the same thread returns the same apartment.
    EXPECT_EQ(Apartment::Enter(), apartment);
    EXPECT_EQ(Apartment::Current(), apartment);
    std::atomic<int> wakeups{0};
    // The wakeup runs once for each Post, so the three posts below give 3.
    apartment->SetWakeup([&] { ++wakeups; });
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread([&] {
        EXPECT_EQ(Apartment::Current(), nullptr);
        EXPECT_EQ(apartment->RunPending(), 0u);  // not the owner
        for (int i = 0; i < 3; ++i)
            apartment->Post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    }).join();
    EXPECT_EQ(wakeups, 3);
    // WaitAndRun returns true when it ran work, running all three posts in order on this thread.
    EXPECT_TRUE(apartment->WaitAndRun(1s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    // With nothing queued, it times out and returns false.
    EXPECT_FALSE(apartment->WaitAndRun(1ms));

    bool ran = false;
    apartment->Post([&] { ran = true; });
    // Close drops the queued call without running it and detaches the apartment from this thread.
    apartment->Close();
    EXPECT_FALSE(ran);
    EXPECT_EQ(Apartment::Current(), nullptr);
    // After Close, posting is refused with RPC_E_DISCONNECTED.
    EXPECT_EQ(apartment->Post([] {}), RPC_E_DISCONNECTED);
    Sink sink;
    DWORD cookie = 5;
    // Registering a sink is also refused after Close, and the cookie is zeroed.
    EXPECT_EQ(apartment->Register(&sink, &cookie), RPC_E_DISCONNECTED);
    EXPECT_EQ(cookie, 0u);
}

}  // namespace
}  // namespace orv::com
