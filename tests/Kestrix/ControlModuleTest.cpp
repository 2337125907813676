// The control's library as a browser uses it: loaded by path, its entry
// points found by name, registered into a temporary registry.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Kestrix/interface/KestrixLib.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"
#include "support/TestFiles.h"

namespace orv::kestrix {
namespace {

using orv::platform::Hive;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;
namespace fs = std::filesystem;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using PlainFn = HRESULT (*)();
using InstallFn = HRESULT (*)(BOOL, LPCOLESTR);

// The control's class key below the classes root; every registration check looks up values at or
// under it.
const std::string kClassKey = "CLSID\\{22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC}";

// Each test gets its own temporary folder, used both as the registry folder and as the data root,
// and loads the library afresh by path. SetUp must find all five entry points, or the test body
// does not run.
class ControlModule : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both variables are process-wide, so they are set before the library is loaded and
        // touched. Registration then writes HKCR.reg into dir_, where ClassesText and Classes read
        // it back.
        setenv("ORV_REGISTRY_DIR", dir_.c_str(), 1);
        setenv("ORV_PROGRAMDATA", dir_.c_str(), 1);
        // Registration is expected to write the library's resolved absolute path, so the test
        // resolves the build's path the same way and compares against it.
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(ORV_KESTRIX_LIBRARY, resolved), nullptr);
        libraryPath_ = resolved;
        // RTLD_NOW makes a missing dependency fail here, with dlerror saying why. RTLD_LOCAL keeps
        // the library's symbols out of the global scope, so dlsym on this handle is the only way
        // in.
        library_ = dlopen(ORV_KESTRIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(library_, "DllGetClassObject"));
        canUnloadNow_ = reinterpret_cast<PlainFn>(dlsym(library_, "DllCanUnloadNow"));
        registerServer_ = reinterpret_cast<PlainFn>(dlsym(library_, "DllRegisterServer"));
        unregisterServer_ = reinterpret_cast<PlainFn>(dlsym(library_, "DllUnregisterServer"));
        install_ = reinterpret_cast<InstallFn>(dlsym(library_, "DllInstall"));
        ASSERT_TRUE(getClassObject_ && canUnloadNow_ && registerServer_ && unregisterServer_ &&
                    install_);
    }
    void TearDown() override {
        // The library is unmapped only when it reports that nothing holds it. A test that leaves a
        // factory or a lock alive keeps the code mapped. library_ is null when loading failed in
        // SetUp.
        if (library_ && canUnloadNow_() == S_OK) dlclose(library_);
        // Cleared so that a later test, or the harness, does not inherit this test's folder, which
        // is deleted with folder_.
        unsetenv("ORV_REGISTRY_DIR");
        unsetenv("ORV_PROGRAMDATA");
    }
    // Parses the classes hive from whichever folder ORV_REGISTRY_DIR names at the moment of the
    // call.
    static RegistryHive Classes() { return orv::platform::LoadHive(Hive::ClassesRoot); }
    std::string ClassesText() const { return orvtest::ReadFile(dir_ + "/HKCR.reg"); }

    // folder_ is declared before dir_, so it exists when dir_ is initialised from its path.
    // Reordering the two would read an unconstructed folder.
    orvtest::TempFolder folder_{"orv-module", 0755};
    const std::string dir_ = folder_.Path();
    std::string libraryPath_;
    void* library_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    PlainFn canUnloadNow_ = nullptr, registerServer_ = nullptr, unregisterServer_ = nullptr;
    InstallFn install_ = nullptr;
};

TEST_F(ControlModule, RegistrationWritesTheClassKeysWithTheLibrarysPath) {
    ASSERT_EQ(registerServer_(), S_OK);
    RegistryHive classes = Classes();
    // An empty value name means the key's default value.
    struct Case {
        std::string key;
        const char* name;
        std::string value;
    } cases[] = {
        {kClassKey, "", "ORVBrenmarControl Class"},
        {kClassKey + "\\InprocServer32", "", libraryPath_},
        {kClassKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {kClassKey + "\\ToolboxBitmap32", "", libraryPath_ + ", 106"},
        {kClassKey + "\\MiscStatus", "", "0"},
        {kClassKey + "\\MiscStatus\\1", "", "132497"},
        {kClassKey + "\\TypeLib", "", "{219CE63A-FDE8-41D0-AEE7-D4C4D763E15F}"},
        {kClassKey + "\\Version", "", "1.0"},
    };
    // Each expected value must exist and be a plain string. The key and name are streamed so that
    // a failure says which entry differed.
    for (const Case& c : cases) {
        const RegistryValue* value = classes.FindValue(c.key, c.name);
        ASSERT_NE(value, nullptr) << c.key << " " << c.name;
        EXPECT_EQ(value->type, orv::platform::kRegString);
        EXPECT_EQ(value->Text(), c.value) << c.key << " " << c.name;
    }
    // Programmable and Control must exist as keys that carry no values at all.
    for (const char* empty : {"Programmable", "Control"})
        EXPECT_TRUE(classes.Values(kClassKey + "\\" + empty).empty() &&
                    classes.KeyExists(kClassKey + "\\" + empty))
            << empty;
    // No ProgID, AppID or category: the class id is the only way in.
    EXPECT_EQ(classes.SubKeys(""), std::vector<std::string>{"CLSID"});
    // Seven direct subkeys: InprocServer32, ToolboxBitmap32, MiscStatus, TypeLib, Version,
    // Programmable and Control. MiscStatus\1 sits one level lower and is not counted.
    EXPECT_EQ(classes.SubKeys(kClassKey).size(), 7u);
}

TEST_F(ControlModule, RegisteringAgainReplacesTheClassAndUnregisteringKeepsOthers) {
    // The hive is seeded before the first registration with an unrelated class and a leftover
    // subkey under the control's own class.
    orv::platform::ModifyHive(Hive::ClassesRoot, [](RegistryHive& hive) {
        hive.SetValue("CLSID\\{00000000-1111-2222-3333-444444444444}",
                      RegistryValue::String("", "Another Class"));
        hive.SetValue(kClassKey + "\\Stale", RegistryValue::String("", "left by an old version"));
    });
    ASSERT_EQ(registerServer_(), S_OK);
    // Registering twice yields byte-identical hive text: the second run rewrites the class key
    // instead of adding to it.
    std::string once = ClassesText();
    ASSERT_EQ(registerServer_(), S_OK);
    EXPECT_EQ(ClassesText(), once);
    RegistryHive classes = Classes();
    EXPECT_FALSE(classes.KeyExists(kClassKey + "\\Stale"));
    // Two classes remain under CLSID: the seeded one and the control's.
    EXPECT_EQ(classes.SubKeys("CLSID").size(), 2u);

    ASSERT_EQ(unregisterServer_(), S_OK);
    classes = Classes();
    // Unregistering removes the control's whole key. CLSID and the other class under it stay.
    EXPECT_FALSE(classes.KeyExists(kClassKey));
    EXPECT_TRUE(classes.KeyExists("CLSID"));
    EXPECT_TRUE(classes.KeyExists("CLSID\\{00000000-1111-2222-3333-444444444444}"));
    // Once the key is gone, unregistering again still reports success.
    EXPECT_EQ(unregisterServer_(), S_OK);  // nothing left to remove
}

TEST_F(ControlModule, UnregisteringWhatIsNotRegisteredWritesNothing) {
    // On an empty registry, neither unregistering nor DllInstall with FALSE creates the hive file.
    EXPECT_EQ(unregisterServer_(), S_OK);
    EXPECT_EQ(install_(0, nullptr), S_OK);
    EXPECT_FALSE(fs::exists(dir_ + "/HKCR.reg"));
    // A hive file whose only line is an unclosed key header turns the same call into
    // SELFREG_E_CLASS.
    std::ofstream(dir_ + "/HKCR.reg") << "[CLSID\n";
    EXPECT_EQ(unregisterServer_(), SELFREG_E_CLASS);
}

TEST_F(ControlModule, InstallRegistersWithOrWithoutTheUserArgument) {
    ASSERT_EQ(registerServer_(), S_OK);
    // Text written by DllRegisterServer, used as the reference for what DllInstall(TRUE) must
    // produce.
    std::string registered = ClassesText();
    ASSERT_EQ(unregisterServer_(), S_OK);
    // The cast gives the braced list one element type. A bare nullptr would stop the initializer
    // list from deducing. The argument's case, or its absence, changes nothing.
    for (const wchar_t* commandLine : {L"user", L"USER", static_cast<const wchar_t*>(nullptr)}) {
        ASSERT_EQ(install_(1, commandLine), S_OK);
        EXPECT_EQ(ClassesText(), registered);
        ASSERT_EQ(install_(0, commandLine), S_OK);
        EXPECT_FALSE(Classes().KeyExists(kClassKey));
    }
    // A registry that cannot be written: the registration's failure comes back.
    std::ofstream(dir_ + "/file") << "not a folder";
    // A path below a regular file, so no registry folder can be made there. The library reads the
    // variable on each call, and TearDown clears it.
    setenv("ORV_REGISTRY_DIR", (dir_ + "/file/registry").c_str(), 1);
    EXPECT_EQ(registerServer_(), SELFREG_E_CLASS);
    EXPECT_EQ(install_(1, L"user"), SELFREG_E_CLASS);
}

TEST_F(ControlModule, TheFactoryMakesOnlyTheControlAndHoldsTheModule) {
    auto apartment = Apartment::Enter();
    // Preset to a non-null value so the test can see a failing call clear it.
    void* out = reinterpret_cast<void*>(1);
    constexpr CLSID other = GUID::Parse("00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(getClassObject_(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is refused before anything is created.
    EXPECT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IClassFactory, nullptr), E_POINTER);
    // The class object answers only factory interfaces; IDispatch belongs to the control.
    EXPECT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IDispatch, &out), E_NOINTERFACE);
    // The failed requests left no lock behind.
    EXPECT_EQ(canUnloadNow_(), S_OK);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid()), S_OK);
    // A live factory keeps the module loaded.
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    // The factory answers IUnknown and IClassFactory only. The control's class id, asked as an
    // interface, is refused too.
    struct Case {
        const IID* iid;
        HRESULT expected;
    } cases[] = {{&IID_IUnknown, S_OK},
                 {&IID_IClassFactory, S_OK},
                 {&IID_IDispatch, E_NOINTERFACE},
                 {&CLSID_ORVBrenmarControl, E_NOINTERFACE}};
    for (const Case& c : cases) {
        ComPtr<IUnknown> answer;
        EXPECT_EQ(factory->QueryInterface(*c.iid, answer.PutVoid()), c.expected)
            << c.iid->ToString();
    }

    // Aggregation hands out the inner IUnknown only.
    ComPtr<IUnknown> outer;
    // The factory's own IUnknown serves as an outer object; only whether it is null matters to
    // CreateInstance.
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, outer.PutVoid()), S_OK);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer.Get(), IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);

    // A control made here finds no host (the registry is empty), so it starts
    // no process; the safety question reaches the site lock's answer.
    {
        ComPtr<IObjectSafety> safety;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IObjectSafety, safety.PutVoid()), S_OK);
        // Preset to 9 so the test sees both outputs overwritten.
        DWORD supported = 9, enabled = 9;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
        EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
        EXPECT_EQ(enabled, 0u);
        // Made without a site, the control answers E_FAIL to the scripting question.
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), E_FAIL);
        ComPtr<IObjectSafetySiteLock> lock =
            safety.As<IObjectSafetySiteLock>(IID_IObjectSafetySiteLock);
        ASSERT_TRUE(lock);
        const SiteLockEntry* list = nullptr;
        DWORD count = 0;
        EXPECT_EQ(lock->GetSiteList(&list, &count), S_OK);
        // The list has at least two entries, of which the first two are http and https on
        // localhost.
        ASSERT_GE(count, 2u);
        EXPECT_EQ(std::wstring(list[0].scheme) + L" " + list[0].domain, L"http localhost");
        EXPECT_EQ(std::wstring(list[1].scheme) + L" " + list[1].domain, L"https localhost");
    }
    // outer holds a reference to the factory, so both must go before the module may unload.
    outer.Reset();
    factory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);

    ASSERT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IUnknown, factory.PutVoid()), S_OK);
    // LockServer(1) keeps the module loaded after the factory's last reference is gone;
    // LockServer(0) through a new factory balances it.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    ASSERT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid()), S_OK);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);
    apartment->Close();
}

// A page's sink for MessageReady, counting on which thread it is called.
class ReadySink final : public IDispatch {
  public:
    // The connection point takes the sink under any of these three identifiers; any other request
    // clears the out pointer.
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch ||
            riid == DIID__IORVBrenmarControlEvents) {
            AddRef();
            *out = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // refs starts at 1 for the stack that owns the sink, and Release never deletes it. The test
    // checks that the control gave back every reference it took.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // Only MessageReady calls on the constructing thread are counted. A call from another
        // thread still returns S_OK but leaves ready unchanged, so the count checks thread and
        // number together.
        if (id == DISPID_MESSAGEREADY && std::this_thread::get_id() == owner) ++ready;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::thread::id owner = std::this_thread::get_id();
    int ready = 0;
};

// The browser's apartment is the one the library's objects see: a sink
// connected on the page's thread hears MessageReady there.
TEST_F(ControlModule, APageScriptsTheLibrarysControlThroughItsDispatchTable) {
    auto apartment = Apartment::Enter();
    ReadySink sink;
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject_(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid()),
                  S_OK);
        ComPtr<IDispatch> control;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, control.PutVoid()), S_OK);
        ComPtr<IConnectionPointContainer> container =
            control.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
        ASSERT_TRUE(container);
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(DIID__IORVBrenmarControlEvents, point.Put()),
                  S_OK);
        DWORD cookie = 0;
        // The first connection on this point gets cookie 1.
        ASSERT_EQ(point->Advise(static_cast<IDispatch*>(&sink), &cookie), S_OK);
        EXPECT_EQ(cookie, 1u);

        DISPID id = 0;
        // The name is all lower case and still resolves to the method's dispatch id.
        LPOLESTR name[] = {const_cast<LPOLESTR>(L"sendmessage")};
        ASSERT_EQ(control->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        EXPECT_EQ(id, DISPID_SENDMESSAGE);
        // text owns the string and arg only borrows it, so arg is never cleared.
        Bstr text(L"{\"type\":\"directive\",\"content\":\"connectExtension\"}");
        VARIANT arg;
        arg.vt = VT_BSTR;
        arg.bstrVal = text.Get();
        // One positional argument and no named ones.
        DISPPARAMS params{&arg, nullptr, 1, 0};
        EXPECT_EQ(control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  nullptr, nullptr, nullptr),
                  S_OK);
        // The first call starts the host, which is not found: that error,
        // then the answer, are announced and wait for the page.
        EXPECT_EQ(sink.ready, 2);

        VARIANT count;
        DISPPARAMS none;
        ASSERT_EQ(control->Invoke(DISPID_MESSAGEAVAILABLE, IID_NULL, LOCALE_USER_DEFAULT,
                                  DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &count, nullptr,
                                  nullptr),
                  S_OK);
        EXPECT_EQ(count.vt, VT_UINT);
        // Two messages wait: the error from the failed host start and the echoed directive.
        EXPECT_EQ(count.uintVal, 2u);
        // Each expected text is matched as a prefix, because the error's base64 content is not
        // compared here.
        for (const wchar_t* expected :
             {L"{\"type\":\"error\",\"number\":11001,",
              L"{\"type\":\"directive\",\"content\":\"connectExtension\"}"}) {
            VARIANT message;
            ASSERT_EQ(control->Invoke(DISPID_GETMESSAGE, IID_NULL, LOCALE_USER_DEFAULT,
                                      DISPATCH_METHOD, &none, &message, nullptr, nullptr),
                      S_OK);
            ASSERT_EQ(message.vt, VT_BSTR);
            EXPECT_EQ(std::wstring(message.bstrVal).substr(0, wcslen(expected)), expected);
            // Frees the string the control allocated for the result.
            VariantClear(&message);
        }
        // Disconnecting makes the control give back its reference to the sink.
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
    }
    // Back to the stack's own reference: the control kept none.
    EXPECT_EQ(sink.refs, 1u);
    // The block's smart pointers released control and factory, so nothing holds the module.
    EXPECT_EQ(canUnloadNow_(), S_OK);
    apartment->Close();
}

}  // namespace
}  // namespace orv::kestrix
