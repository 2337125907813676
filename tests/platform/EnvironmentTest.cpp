/*
 * Checks that the environment helpers tell an unset variable from one set to empty, keep a value
 * holding '=', a blank and non-ASCII bytes whole, and refuse a name holding '=' with EINVAL.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Environment.h"

namespace {

using orv::platform::EnvIsSet;
using orv::platform::EnvValue;
using orv::platform::SetEnvValue;

TEST(Environment, SetEmptyAndUnsetAreToldApart) {
    unsetenv("ORV_ENV_TEST");
    EXPECT_FALSE(EnvIsSet("ORV_ENV_TEST"));
    EXPECT_EQ(EnvValue("ORV_ENV_TEST"), "");
    ASSERT_TRUE(SetEnvValue("ORV_ENV_TEST", ""));
    EXPECT_TRUE(EnvIsSet("ORV_ENV_TEST"));
    EXPECT_EQ(EnvValue("ORV_ENV_TEST"), "");
    ASSERT_TRUE(SetEnvValue("ORV_ENV_TEST", "a=b ä"));
    EXPECT_EQ(EnvValue("ORV_ENV_TEST"), "a=b ä");
    unsetenv("ORV_ENV_TEST");
    EXPECT_FALSE(SetEnvValue("ORV=BAD", "x"));  // a name holds no '='
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
