// Error codes and texts the engine leaves in its context.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "bridge/cinvoke/CInvAlloc.h"

namespace {

// Format errors are matched against these texts exactly.
const char kBadReturn[] = "The return value format was not recognized";
const char kBadParameter[] = "The parameter format was not recognized";
const char kTooMany[] = "Too many parameters";

// A new context already reports code 0 with its success text, before any call has been made.
TEST(CInvContextTest, StartsInTheSuccessState) {
    CInvContext* context = cinv_context_create();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(cinv_context_get_error_code(context), 0);
    EXPECT_STREQ(cinv_context_get_error_message(context), "call succeeded");
    EXPECT_TRUE(cinv_context_delete(context));
}

// One format pair; error holds the text the engine must report for it.
struct FormatCase {
    std::string ret;
    std::string params;
    const char* error;  // null: the descriptor is made
};

TEST_F(CInvTest, FormatsAreCheckedWhenTheDescriptorIsCreated) {
    // Limit rows, worked through. With 6 + 4095 ints, 6 go in registers and 4095 on the stack,
    // which is accepted. With 4096 floats and 6 pointers, 8 floats go in registers and 4088 on the
    // stack, and the pointers take integer registers, which is accepted. With 40000 chars, 6 go in
    // registers and 39994 on the stack, which is too many. Uppercase and digit letters are valid.
    const std::vector<FormatCase> table = {
        {"", "", nullptr},
        {"x", "", kBadReturn},
        {"?", "i", kBadReturn},
        {"I", "CSILEFDP248", nullptr},
        {"dx", "i", nullptr},  // only the first letter of the return format counts
        {"i", "iz", kBadParameter},
        {"i", "i i", kBadParameter},
        {"x", "z", kBadReturn},  // the return format is read first
        // 6 integer registers, then at most 4095 stack slots (32760 bytes).
        {"i", std::string(6 + 4095, 'i'), nullptr},
        {"i", std::string(6 + 4096, 'i'), kTooMany},
        {"d", std::string(8 + 4095, 'd'), nullptr},
        {"d", std::string(8 + 4096, 'd'), kTooMany},
        {"d", std::string(4096, 'f') + std::string(6, 'p'), nullptr},
        {"d", std::string(40000, 'c'), kTooMany},
        {"d", std::string(40000, 'c') + "z", kBadParameter},
        {"i", std::string(6 + 4096, 'i') + "z",
         kBadParameter},  // letters are read before the stack is counted
    };
    for (const FormatCase& row : table) {
        // Only the first 24 letters and the count are traced, so that the long formats stay
        // readable in the output.
        SCOPED_TRACE("'" + row.ret + "' / " + row.params.substr(0, 24) + " (" +
                     std::to_string(row.params.size()) + " letters)");
        CInvFunction* f =
            cinv_function_create(context, CINV_CC_DEFAULT, row.ret.c_str(), row.params.c_str());
        if (row.error) {
            EXPECT_EQ(f, nullptr);
            // Every format error reports code 87.
            EXPECT_EQ(Code(), 87);
            EXPECT_EQ(Error(), row.error);
        } else {
            ASSERT_NE(f, nullptr) << Error();
            ExpectSuccess();
            EXPECT_TRUE(cinv_function_delete(context, f));
        }
    }
}

TEST_F(CInvTest, MissingSymbolLeavesTheLoaderTextUntilTheNextSuccess) {
    EXPECT_EQ(cinv_library_load_entrypoint(context, library, "tl_no_such_function"), nullptr);
    EXPECT_EQ(Code(), CINV_E_PROCNOTFOUND);
    // The loader's text names the missing symbol.
    EXPECT_NE(Error().find("tl_no_such_function"), std::string::npos) << Error();
    // Failures pile up without harm; each one replaces the last.
    EXPECT_EQ(cinv_function_create(context, CINV_CC_DEFAULT, "x", ""), nullptr);
    EXPECT_EQ(Error(), kBadReturn);
    // Lookup is case-sensitive, so "TL_ADD" does not find tl_add.
    EXPECT_EQ(cinv_library_load_entrypoint(context, library, "TL_ADD"),
              nullptr);  // exact names only
    EXPECT_EQ(Code(), CINV_E_PROCNOTFOUND);
    EXPECT_NE(cinv_library_load_entrypoint(context, library, "tl_add"), nullptr);
    // A successful lookup puts the context back into the success state and clears the earlier
    // failures.
    ExpectSuccess();
}

TEST_F(CInvTest, LibrariesThatCannotBeLoadedGiveTheLoaderText) {
    // There are three ways to fail: a missing file, a file that exists but is a header, and a
    // directory. Each must give CINV_E_MODNOTFOUND with its path in the text.
    const std::vector<std::string> paths = {
        "/nonexistent/folder/libnothing.so",
        std::string(ORV_SOURCE_DIR) + "/bridge/cinvoke/cinvoke.h",  // not a shared object
        std::string(ORV_SOURCE_DIR),                                // a folder
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cinv_library_create(context, path.c_str()), nullptr);
        EXPECT_EQ(Code(), CINV_E_MODNOTFOUND);
        EXPECT_NE(Error().find(path), std::string::npos) << Error();
    }
    // No path at all would open the host program itself.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        // Both a null path and an empty path are refused before the loader is reached.
        EXPECT_EQ(cinv_library_create(context, none), nullptr);
        EXPECT_EQ(Code(), CINV_E_INVAL);
        EXPECT_EQ(Error(), "no library path was given");
    }

    // A loadable library after the failures must clear the error, and so must its deletion.
    CInvLibrary* again = cinv_library_create(context, ORV_CINVOKE_TESTLIB);
    ASSERT_NE(again, nullptr);
    ExpectSuccess();
    EXPECT_TRUE(cinv_library_delete(context, again));
    ExpectSuccess();
}

// Each call below leaves out one piece: the entry, the return buffer of a function that returns
// int, the argument array of a function with parameters, or the descriptor. The engine must refuse
// each of them with false.
TEST_F(CInvTest, InvokeRefusesMissingPieces) {
    CInvFunction* f = Function("i", "ii");
    int a = 1, result = 0;
    void* args[] = {&a, &a};
    void* entry = Entry("tl_add");
    EXPECT_FALSE(cinv_function_invoke(context, f, nullptr, &result, args));
    EXPECT_EQ(Code(), CINV_E_INVAL);
    EXPECT_FALSE(cinv_function_invoke(context, f, entry, nullptr, args));
    EXPECT_FALSE(cinv_function_invoke(context, f, entry, &result, nullptr));
    EXPECT_FALSE(cinv_function_invoke(context, nullptr, entry, &result, args));
    // With every piece present, tl_add(1, 1) gives 2.
    EXPECT_TRUE(cinv_function_invoke(context, f, entry, &result, args));
    EXPECT_EQ(result, 2);
    cinv_function_delete(context, f);
}

// Every allocation of every operation is made to fail in turn: the operation
// reports 8 with the system's text and leaves nothing behind (the leak checker
// of the sanitizer run sees to that).
TEST(CInvMemory, EachAllocationFailureIsReported) {
    using orv::cinvoke::FailAllocations;
    using orv::cinvoke::StopFailingAllocations;
    // This is the system's description of ENOMEM, which the engine must copy as its message.
    const std::string noMemory = strerrordesc_np(ENOMEM);
    // Each operation gives the error code of its first failing step (0 when
    // every step succeeded) and releases what it made.
    struct Operation {
        const char* name;
        std::function<int(CInvContext*)> run;
    };
    // Each operation is run to completion and then released. Its result is the code of the first
    // step that failed, or the final code after success.
    const std::vector<Operation> operations = {
        {"function",
         [](CInvContext* c) {
             CInvFunction* f = cinv_function_create(c, CINV_CC_DEFAULT, "d", "idp");
             int code = cinv_context_get_error_code(c);
             cinv_function_delete(c, f);
             return code;
         }},
        {"callback",
         [](CInvContext* c) {
             CInvFunction* f = cinv_function_create(c, CINV_CC_DEFAULT, "i", "ii");
             // Without a descriptor there is nothing to build a callback on, so the function
             // creation's code is returned at once.
             if (!f) return cinv_context_get_error_code(c);
             CInvCallback* cb =
                 cinv_callback_create(c, f, nullptr, [](CInvFunction*, void**, void*, void*) {});
             int code = cinv_context_get_error_code(c);
             cinv_callback_delete(c, cb);
             cinv_function_delete(c, f);
             return code;
         }},
        {"library",
         [](CInvContext* c) {
             CInvLibrary* l = cinv_library_create(c, ORV_CINVOKE_TESTLIB);
             int code = cinv_context_get_error_code(c);
             if (l) cinv_library_delete(c, l);
             return code;
         }},
        {"structure",
         [](CInvContext* c) {
             CInvStructure* inner = cinv_structure_create(c);
             CInvStructure* outer = nullptr;
             void* instance = nullptr;
             // The && chain stops at the first failing step. outer and instance are assigned
             // inside the chain, so the cleanup below sees exactly what was built.
             bool ok = inner && cinv_structure_add_member_value(c, inner, "x", CINV_T_INT) &&
                       cinv_structure_finish(c, inner) && (outer = cinv_structure_create(c)) &&
                       cinv_structure_add_member_struct(c, outer, "inner", inner) &&
                       cinv_structure_add_member_value(c, outer, "y", CINV_T_DOUBLE) &&
                       cinv_structure_finish(c, outer) &&
                       (instance = cinv_structure_create_instance(c, outer));
             // The code is 0 only when every step succeeded.
             int code = ok ? 0 : cinv_context_get_error_code(c);
             // The release runs in reverse order of creation. Pointers for steps that were never
             // reached are still null.
             cinv_structure_delete_instance(c, instance);
             cinv_structure_delete(c, outer);
             cinv_structure_delete(c, inner);
             return code;
         }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        CInvContext* context = cinv_context_create();
        int code = -1;
        // Each round makes only allocation number failAt fail. Once an operation makes fewer
        // allocations than that, it succeeds, code becomes 0 and the loop ends. The limit of 64
        // only bounds the search.
        for (int failAt = 0; failAt < 64 && code != 0; ++failAt) {
            FailAllocations(failAt, 1);
            code = op.run(context);
            StopFailingAllocations();
            // Any step that fails must report running out of memory, not some other code.
            EXPECT_TRUE(code == 0 || code == CINV_E_NOMEM)
                << "allocation " << failAt << ": " << code;
        }
        // A final 0 shows the loop stopped on a success, not on the limit of 64.
        EXPECT_EQ(code, 0);
        cinv_context_delete(context);
    }

    CInvContext* context = cinv_context_create();
    FailAllocations(0, 1);
    // The first allocation of a function creation fails here.
    EXPECT_EQ(cinv_function_create(context, CINV_CC_DEFAULT, "i", ""), nullptr);
    EXPECT_EQ(noMemory, cinv_context_get_error_message(context));
    FailAllocations(0, 1);
    // Context creation fails on its own first allocation and returns null.
    EXPECT_EQ(cinv_context_create(), nullptr);
    // A loader failure whose text cannot be copied keeps its code with an empty text.
    FailAllocations(1, 1);
    EXPECT_EQ(cinv_library_create(context, "/nonexistent/x.so"), nullptr);
    StopFailingAllocations();
    // The loader's code survives even though copying its text failed.
    EXPECT_EQ(cinv_context_get_error_code(context), CINV_E_MODNOTFOUND);
    EXPECT_STREQ(cinv_context_get_error_message(context), "");
    cinv_context_delete(context);
}

}  // namespace
