// The value types and helpers of the COM-like layer: GUIDs, BSTR, interface
// maps and dispatch tables.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/Com.h"

namespace orv::com {
namespace {

// Tests the value helpers of the COM layer one at a time: GUID parsing and printing in registry
// form, BSTR allocation with its length prefix, QueryFromMap answering from an interface map, and
// the table-driven DispatchGetIDsOfNames and DispatchInvoke. TwoFaced is the object the map test
// queries. Counter with its Echo and Count members is the table the dispatch tests call into.
// Counter::calls lets the Invoke test check which calls got past DispatchInvoke's checks and
// reached a member.
TEST(ComGuid, ParsesAndPrintsTheRegistryForm) {
    // Parse is constexpr, so the static_assert checks it at compile time. The braces are optional
    // and case does not matter, as the lowercase form below shows.
    constexpr GUID id = GUID::Parse("{7FEB54AE-E3F9-40FC-AB5A-28A545C0F194}");
    static_assert(id == IID_IObjectSafetySiteLock);
    EXPECT_EQ(id.Data1, 0x7FEB54AEu);
    EXPECT_EQ(id.Data2, 0xE3F9u);
    EXPECT_EQ(id.Data3, 0x40FCu);
    EXPECT_EQ(id.Data4[0], 0xABu);
    EXPECT_EQ(id.Data4[7], 0x94u);
    EXPECT_EQ(id.ToString(), "{7FEB54AE-E3F9-40FC-AB5A-28A545C0F194}");
    EXPECT_EQ(GUID::Parse("7feb54ae-e3f9-40fc-ab5a-28a545c0f194"), id);
    EXPECT_EQ(IID_IUnknown.ToString(), "{00000000-0000-0000-C000-000000000046}");
    // A missing closing brace, a short last group, a wrong separator and a non-hex digit each
    // parse to GUID_NULL.
    for (const char* bad :
         {"", "{7FEB54AE-E3F9-40FC-AB5A-28A545C0F194", "7FEB54AE-E3F9-40FC-AB5A-28A545C0F19",
          "7FEB54AEXE3F9-40FC-AB5A-28A545C0F194", "7FEB54AE-E3F9-40FC-AB5A-28A545C0F1G4"})
        EXPECT_EQ(GUID::Parse(bad), GUID_NULL) << bad;
}

TEST(ComBstr, KeepsItsLengthBeforeTheTextAndAllowsZeros) {
    // The literal holds 'a', a zero and 'b' before its terminator. Passing length 3 explicitly
    // keeps the inner zero inside the string.
    const wchar_t text[] = L"a\0b";
    BSTR s = SysAllocStringLen(text, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 3 * sizeof(wchar_t));
    // The byte count is stored as a uint32 just before the first character: 3 characters times
    // sizeof(wchar_t).
    EXPECT_EQ(reinterpret_cast<uint32_t*>(s)[-1], 3 * sizeof(wchar_t));
    EXPECT_EQ(s[1], L'\0');
    // A terminator follows the counted characters.
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);

    // One non-ASCII character, U+0159, plus 'e' gives a length of 2.
    BSTR z = SysAllocString(L"\u0159e");
    EXPECT_EQ(SysStringLen(z), 2u);
    EXPECT_EQ(z[0], wchar_t(0x159));
    SysFreeString(z);

    // A null source gives a null BSTR, a null BSTR has length 0, and freeing null is accepted.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // With a null source and a length, the string is that many characters, starting with a zero.
    BSTR zeros = SysAllocStringLen(nullptr, 2);
    EXPECT_EQ(SysStringLen(zeros), 2u);
    EXPECT_EQ(zeros[0], L'\0');
    SysFreeString(zeros);
    // A length over kMaxBstrChars is refused with nullptr.
    EXPECT_EQ(SysAllocStringLen(L"x", kMaxBstrChars + 1), nullptr);

    Bstr owned(L"text");
    // The copy allocates its own string with the same text.
    Bstr copy = owned;
    EXPECT_NE(copy.Get(), owned.Get());
    EXPECT_EQ(copy.View(), L"text");
    EXPECT_EQ(Bstr().View(), L"");
}

// An object with two interfaces, counting its references.
class TwoFaced final : public IDispatch, public IConnectionPointContainer {
  public:
    // IUnknown is answered with the first map entry, and each success adds a reference.
    HRESULT QueryInterface(REFIID riid, void** out) override {
        static const InterfaceEntry map[] = {
            {&IID_IDispatch, InterfaceCast<TwoFaced, IDispatch>},
            {&IID_IConnectionPointContainer, InterfaceCast<TwoFaced, IConnectionPointContainer>},
        };
        // 2 is the number of entries in map.
        return QueryFromMap(this, map, 2, riid, out);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
    ULONG refs = 1;
};

TEST(ComInterfaceMap, AnswersItsEntriesAndIUnknownAsTheFirst) {
    TwoFaced object;
    void* out = reinterpret_cast<void*>(1);
    // An empty map answers nothing, not even IUnknown.
    EXPECT_EQ(QueryFromMap(&object, nullptr, 0, IID_IUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(object.QueryInterface(IID_IUnknown, &out), S_OK);
    // IUnknown resolves to the first entry, the IDispatch base.
    EXPECT_EQ(out, static_cast<IDispatch*>(&object));
    EXPECT_EQ(object.QueryInterface(IID_IConnectionPointContainer, &out), S_OK);
    EXPECT_EQ(out, static_cast<IConnectionPointContainer*>(&object));
    // The two successful queries each added a reference: 1 + 2 = 3.
    EXPECT_EQ(object.refs, 3u);
    EXPECT_EQ(object.QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is refused with E_POINTER and adds no reference.
    EXPECT_EQ(object.QueryInterface(IID_IDispatch, nullptr), E_POINTER);
    EXPECT_EQ(object.refs, 3u);
}

// A dispatch table of two members: Echo(text) returns its text, Count
// returns how often it was called.
struct Counter {
    // Bumped by each member call, including an Echo call that fails its type check.
    UINT calls = 0;
};

// Counts the call before checking the type. It copies the BSTR with its full length, so the result
// owns a separate string that the caller must clear.
HRESULT Echo(void* self, VARIANT* args, VARIANT* result) {
    ++static_cast<Counter*>(self)->calls;
    if (args[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(args[0].bstrVal, SysStringLen(args[0].bstrVal));
    return S_OK;
}

HRESULT Count(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UINT;
    // Returns the count after this call, as a VT_UINT.
    result->uintVal = ++static_cast<Counter*>(self)->calls;
    return S_OK;
}

// Each entry gives a name, a dispid and a parameter count: Echo is 7 with one argument, Count is 8
// with none.
const DispatchMember kTable[] = {{L"Echo", 7, 1, Echo}, {L"Count", 8, 0, Count}};

TEST(ComDispatch, FindsMembersByNameWhateverTheirCase) {
    DISPID ids[2] = {0, 0};
    // Names match whatever their case.
    for (const wchar_t* name : {L"Echo", L"echo", L"ECHO"}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(DispatchGetIDsOfNames(kTable, 2, IID_NULL, names, 1, ids), S_OK);
        EXPECT_EQ(ids[0], 7);
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Echoes")};
    EXPECT_EQ(DispatchGetIDsOfNames(kTable, 2, IID_NULL, unknown, 1, ids), DISP_E_UNKNOWNNAME);
    // An unknown name gets DISPID_UNKNOWN in its slot.
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // The second name asks for a parameter name, which the table has none of. The member still
    // resolves to 8, and only the second slot is marked unknown.
    LPOLESTR withParameter[] = {const_cast<LPOLESTR>(L"Count"), const_cast<LPOLESTR>(L"x")};
    EXPECT_EQ(DispatchGetIDsOfNames(kTable, 2, IID_NULL, withParameter, 2, ids),
              DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 8);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    // Any riid other than IID_NULL is refused before names are looked up.
    EXPECT_EQ(DispatchGetIDsOfNames(kTable, 2, IID_IDispatch, unknown, 1, ids),
              DISP_E_UNKNOWNINTERFACE);
}

TEST(ComDispatch, InvokeChecksTheCallsFormBeforeTheMember) {
    Counter counter;
    Bstr text(L"hi");
    VARIANT arg;
    arg.vt = VT_BSTR;
    arg.bstrVal = text.Get();
    // The fields are the arguments, the named-argument ids, the argument count and the named
    // count.
    DISPPARAMS one{&arg, nullptr, 1, 0};
    DISPPARAMS none;
    DISPID named = 0;
    DISPPARAMS withName{&arg, &named, 1, 1};
    // The members are methods: PROPERTYGET alone is not found, but METHOD combined with
    // PROPERTYGET is. A null params behaves as no arguments, so Count accepts it while Echo needs
    // exactly one.
    struct Case {
        DISPID id;
        GUID riid;
        WORD flags;
        DISPPARAMS* params;
        HRESULT expected;
    } cases[] = {
        {7, IID_NULL, DISPATCH_METHOD, &one, S_OK},
        {7, IID_NULL, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &one, S_OK},
        {7, IID_NULL, DISPATCH_PROPERTYGET, &one, DISP_E_MEMBERNOTFOUND},
        {7, IID_NULL, DISPATCH_PROPERTYPUT, &one, DISP_E_MEMBERNOTFOUND},
        {7, IID_IDispatch, DISPATCH_METHOD, &one, DISP_E_UNKNOWNINTERFACE},
        {7, IID_NULL, DISPATCH_METHOD, &none, DISP_E_BADPARAMCOUNT},
        {7, IID_NULL, DISPATCH_METHOD, &withName, DISP_E_NONAMEDARGS},
        {8, IID_NULL, DISPATCH_METHOD, &one, DISP_E_BADPARAMCOUNT},
        {8, IID_NULL, DISPATCH_METHOD, nullptr, S_OK},
        {9, IID_NULL, DISPATCH_METHOD, &none, DISP_E_MEMBERNOTFOUND},
    };
    UINT expectedCalls = 0;
    for (const Case& c : cases) {
        VARIANT result;
        HRESULT hr =
            DispatchInvoke(kTable, 2, &counter, c.id, c.riid, c.flags, c.params, &result, nullptr);
        EXPECT_EQ(hr, c.expected) << c.id << " " << c.flags;
        // Every case that succeeds here called its member once. Each rejected case was refused
        // before reaching Echo or Count.
        if (hr == S_OK) ++expectedCalls;
        if (hr == S_OK && c.id == 7) {
            ASSERT_EQ(result.vt, VT_BSTR);
            EXPECT_EQ(std::wstring(result.bstrVal), L"hi");
        }
        // Frees the BSTR that Echo allocated into result.
        VariantClear(&result);
    }
    EXPECT_EQ(counter.calls, expectedCalls);

    VARIANT number;
    number.vt = VT_I4;
    number.lVal = 5;
    DISPPARAMS wrongType{&number, nullptr, 1, 0};
    UINT argError = 99;
    // Echo runs and rejects the VT_I4 argument.
    EXPECT_EQ(DispatchInvoke(kTable, 2, &counter, 7, IID_NULL, DISPATCH_METHOD, &wrongType, nullptr,
                             &argError),
              DISP_E_TYPEMISMATCH);
    // argError is set to 0, the index of the argument with the wrong type.
    EXPECT_EQ(argError, 0u);
}

}  // namespace
}  // namespace orv::com
