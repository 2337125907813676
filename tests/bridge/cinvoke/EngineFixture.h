// A context and the test library, opened through the engine for each test.
#ifndef ORV_TESTS_BRIDGE_CINVOKE_ENGINEFIXTURE_H
#define ORV_TESTS_BRIDGE_CINVOKE_ENGINEFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "bridge/cinvoke/cinvoke.h"

// A fatal failure in SetUp skips the test body, but gtest still runs TearDown, so `library` may be
// null there and is only deleted when set.
class CInvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context = cinv_context_create();
        ASSERT_NE(context, nullptr);
        library = cinv_library_create(context, ORV_CINVOKE_TESTLIB);
        ASSERT_NE(library, nullptr) << cinv_context_get_error_message(context);
    }

    void TearDown() override {
        if (library) {
            EXPECT_TRUE(cinv_library_delete(context, library)) << Error();
        }
        EXPECT_TRUE(cinv_context_delete(context));
    }

    // Entry and Function record a non-fatal failure with the context's message but still return
    // null, so callers must cope with it.
    void* Entry(const char* name) {
        void* entry = cinv_library_load_entrypoint(context, library, name);
        EXPECT_NE(entry, nullptr) << name << ": " << Error();
        return entry;
    }

    // A descriptor that the test owns until its end.
    CInvFunction* Function(const char* ret, const char* params,
                           cinv_callconv_t cc = CINV_CC_DEFAULT) {
        CInvFunction* function = cinv_function_create(context, cc, ret, params);
        EXPECT_NE(function, nullptr) << ret << "/" << params << ": " << Error();
        return function;
    }

    std::string Error() const { return cinv_context_get_error_message(context); }
    int Code() const { return cinv_context_get_error_code(context); }

    // Success means code 0 and exactly the message "call succeeded".
    void ExpectSuccess() const {
        EXPECT_EQ(Code(), 0);
        EXPECT_EQ(Error(), "call succeeded");
    }

    CInvContext* context = nullptr;
    CInvLibrary* library = nullptr;
};

#endif
