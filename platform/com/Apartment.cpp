/*
 * Each thread finds its apartment through a thread-local weak pointer, so the apartment lives only
 * while callers hold the shared pointer that Enter gave. Other threads reach the owner's thread by
 * pushing closures through Enqueue, which wakes both WaitAndRun and the event loop's wakeup
 * callback. The owner drains those closures with RunPending. Registered objects sit in a cookie
 * map behind the same mutex as the queue: GetLocal refuses other threads, while Call and Revoke
 * from them queue their work. Close swaps the queue and map out under the lock and destroys them
 * after it, so releases can re-enter the apartment.
 */
#include "platform/com/Apartment.h"

namespace orv::com {

namespace {

// Weak so the thread-local never keeps an apartment alive; once every shared owner drops it,
// Current gives nothing and Enter makes a new one.
thread_local std::weak_ptr<Apartment> currentApartment;

}  // namespace

Apartment::Apartment() : owner_(std::this_thread::get_id()) {}

Apartment::~Apartment() = default;

std::shared_ptr<Apartment> Apartment::Enter() {
    if (auto existing = currentApartment.lock()) return existing;
    // A plain new because make_shared cannot reach the private constructor.
    std::shared_ptr<Apartment> apartment(new Apartment());
    currentApartment = apartment;
    return apartment;
}

std::shared_ptr<Apartment> Apartment::Current() { return currentApartment.lock(); }

// The caller holds the lock on mutex_; wakeup_ is copied under it, and both notify and wakeup run
// after unlocking, so a wakeup that calls Post or PendingCount does not deadlock on the
// non-recursive mutex.
void Apartment::Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> call) {
    queue_.push_back(std::move(call));
    std::function<void()> wakeup = wakeup_;
    lock.unlock();
    queued_.notify_all();
    if (wakeup) wakeup();
}

HRESULT Apartment::Post(std::function<void()> call) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        // Whatever the call holds goes with it here, outside the lock.
        call = nullptr;
        return RPC_E_DISCONNECTED;
    }
    Enqueue(lock, std::move(call));
    return S_OK;
}

size_t Apartment::RunPending() {
    if (!IsOwnerThread()) return 0;
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        // Swapping takes only the calls queued so far: any that a call posts land in queue_ for
        // the next round, and no lock is held while calls run.
        calls.swap(queue_);
    }
    size_t count = 0;
    while (!calls.empty()) {
        std::function<void()> call = std::move(calls.front());
        calls.pop_front();
        call();
        ++count;
    }
    return count;
}

bool Apartment::WaitAndRun(std::chrono::milliseconds timeout) {
    if (!IsOwnerThread()) return false;
    {
        std::unique_lock lock(mutex_);
        // The predicate also turns true on Close, so a waiter wakes then; RunPending finds the
        // queue emptied and the result is false.
        if (!queued_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_; }))
            return false;
    }
    return RunPending() > 0;
}

void Apartment::SetWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

size_t Apartment::PendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

HRESULT Apartment::Register(IUnknown* object, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!object) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    if (closed_) return RPC_E_DISCONNECTED;
    // Cookies are not reused while the apartment lives, so a stale one can
    // never reach a newer object.
    if (nextCookie_ == 0) return E_OUTOFMEMORY;
    DWORD assigned = nextCookie_++;
    objects_.emplace(assigned, ComPtr<IUnknown>(object));
    *cookie = assigned;
    return S_OK;
}

HRESULT Apartment::Call(DWORD cookie, std::function<HRESULT(IUnknown*)> fn) {
    // On the owner's thread fn runs now and its result is returned; GetLocal takes and drops the
    // lock itself, so fn runs with no lock held.
    if (IsOwnerThread()) {
        ComPtr<IUnknown> object;
        HRESULT hr = GetLocal(cookie, &object);
        if (Failed(hr)) return hr;
        return fn(object.Get());
    }
    std::unique_lock lock(mutex_);
    if (closed_) return RPC_E_DISCONNECTED;
    // This check only reports a cookie unknown right now; the queued lambda looks it up again
    // because Revoke may come first, and fn's result is dropped there.
    if (!objects_.count(cookie)) return CONNECT_E_NOCONNECTION;
    // The queued call holds self so the apartment outlives it.
    auto self = shared_from_this();
    Enqueue(lock, [self, cookie, fn = std::move(fn)] {
        ComPtr<IUnknown> object;
        if (Succeeded(self->GetLocal(cookie, &object))) fn(object.Get());
    });
    return S_OK;
}

HRESULT Apartment::Revoke(DWORD cookie) {
    std::unique_lock lock(mutex_);
    auto it = objects_.find(cookie);
    if (it == objects_.end()) return closed_ ? RPC_E_DISCONNECTED : E_INVALIDARG;
    // Moved out so the release comes after the lock is gone, when object leaves scope.
    ComPtr<IUnknown> object = std::move(it->second);
    objects_.erase(it);
    if (IsOwnerThread()) {
        lock.unlock();
        return S_OK;  // released here, outside the lock
    }
    // Released by the owner's thread, which alone may touch the object.
    Enqueue(lock, [object = std::move(object)]() mutable { object.Reset(); });
    return S_OK;
}

HRESULT Apartment::GetLocal(DWORD cookie, ComPtr<IUnknown>* object) {
    if (!object) return E_POINTER;
    if (!IsOwnerThread()) return RPC_E_WRONG_THREAD;
    std::lock_guard lock(mutex_);
    if (closed_) return RPC_E_DISCONNECTED;
    auto it = objects_.find(cookie);
    if (it == objects_.end()) return CONNECT_E_NOCONNECTION;
    *object = it->second;
    return S_OK;
}

void Apartment::Close() {
    // From any other thread Close does nothing.
    if (!IsOwnerThread()) return;
    std::deque<std::function<void()>> dropped;
    std::map<DWORD, ComPtr<IUnknown>> released;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
        released.swap(objects_);
        wakeup_ = nullptr;
    }
    queued_.notify_all();
    // Pending releases among the dropped calls still run: they only let go.
    dropped.clear();
    released.clear();
    // The thread's slot is cleared only while it still points at this apartment.
    if (currentApartment.lock().get() == this) currentApartment.reset();
}

}  // namespace orv::com
