// An apartment: the call queue of one thread that owns objects, in place of
// COM's apartments and its Global Interface Table. The browser side enters
// an apartment on the thread that creates controls and runs the calls that
// other threads post to it. Objects registered in an apartment are only
// ever called and released on its thread: a call from another thread is
// queued, a call from the owner's thread runs at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/ComBase.h"

namespace orv::com {

class Apartment : public std::enable_shared_from_this<Apartment> {
  public:
    // The calling thread's apartment, made current for it; a thread holds at
    // most one (a second Enter gives the same one).
    static std::shared_ptr<Apartment> Enter();
    // The calling thread's apartment, or nothing when it entered none.
    static std::shared_ptr<Apartment> Current();

    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

    // Queues a call for the owner's thread, from any thread, the owner's
    // included. RPC_E_DISCONNECTED once the apartment is closed.
    HRESULT Post(std::function<void()> call);
    // Owner thread only: runs the calls queued so far (not those they post)
    // and returns their number.
    size_t RunPending();
    // Owner thread only: waits up to timeout for a queued call, then runs
    // what is queued. False when nothing came.
    bool WaitAndRun(std::chrono::milliseconds timeout);
    // Called (on the posting thread, without locks held) whenever a call is
    // queued, so that an event loop can schedule RunPending.
    void SetWakeup(std::function<void()> wakeup);
    size_t PendingCount() const;

    // Holds an object for calls on this thread and gives its cookie (never
    // 0). AddRefs the object. Any thread may register: the object belongs
    // to this apartment from then on.
    HRESULT Register(IUnknown* object, DWORD* cookie);
    // Calls fn with the object: at once on the owner's thread (the result is
    // fn's), else queued (S_OK once queued). A cookie that is unknown or
    // revoked by the time the call runs is skipped: CONNECT_E_NOCONNECTION
    // when that is known at once, RPC_E_DISCONNECTED after Close.
    HRESULT Call(DWORD cookie, std::function<HRESULT(IUnknown*)> fn);
    // Drops the object; it is released on the owner's thread.
    HRESULT Revoke(DWORD cookie);
    // Owner thread only (else RPC_E_WRONG_THREAD): the object itself.
    HRESULT GetLocal(DWORD cookie, ComPtr<IUnknown>* object);

    // Owner thread: refuses further calls, drops what is queued and releases
    // every registered object; the thread leaves the apartment.
    void Close();

  private:
    Apartment();
    void Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> call);

    const std::thread::id owner_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
    std::map<DWORD, ComPtr<IUnknown>> objects_;
    std::function<void()> wakeup_;
    DWORD nextCookie_ = 1;
    bool closed_ = false;
};

}  // namespace orv::com
