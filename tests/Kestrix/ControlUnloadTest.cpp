// When the control's library may be unloaded: loaded by path as a browser
// loads it and asked through its exported entry points only, it stays until
// the last control and its host thread have gone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "ControlHarness.h"
#include "platform/Spawn.h"
#include "platform/com/ClassFactory.h"

namespace orv::kestrix::test {
namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

class ControlUnload : public ::testing::Test {
  protected:
    void SetUp() override {
        library = dlopen(ORV_CONTROL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(library) << dlerror();
        getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(library, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
        ASSERT_TRUE(getClassObject && canUnloadNow);
    }
    void TearDown() override {
        if (library) dlclose(library);
    }

    // Waits for S_OK from DllCanUnloadNow.
    bool Unloadable(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (canUnloadNow() != S_OK) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void* library = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    ControlSandbox sandbox;
};

TEST_F(ControlUnload, TheLibraryStaysLockedUntilTheHostThreadHasEnded) {
    sandbox.InstallStandIn("hang");
    EXPECT_EQ(canUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IORVBrenmarControl> control;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IORVBrenmarControl, control.PutVoid()), S_OK);
    factory.Reset();
    // A container that never asks the safety question gets the host at its
    // first call.
    UINT n = 0;
    ASSERT_EQ(control->MessageAvailable(&n), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    control.Reset();
    // The host ignores "close": the thread waits out its grace time, stops
    // the host and reaps it, and only then lets the library go.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_TRUE(Unloadable(20s));
    EXPECT_TRUE(orv::platform::HasNoChildren());
}

TEST_F(ControlUnload, AControlWithoutAHostGoesWithItsRelease) {
    // No manifest: no host and no thread.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, control.PutVoid()), S_OK);
    factory.Reset();
    control.Reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
}  // namespace orv::kestrix::test
