/*
 * Checks that an empty environment value counts as no value at all. env_setting then gives nullopt
 * and env_or gives its fallback, just as when the variable is unset. Any other value, even a
 * single space, comes back untrimmed.
 */
#include "platform/env_settings.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using test_support::ScopedEnv;

TEST(EnvSettings, unset_and_empty_are_the_same_absence) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> setting;
        std::string with_fallback;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "fallback"},
        {"", std::nullopt, "fallback"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {" ", " ", " "},  // taken as written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        ScopedEnv env("TUNEVOX_ENV_TEST_VAR", c.value);
        EXPECT_EQ(env_setting("TUNEVOX_ENV_TEST_VAR"), c.setting);
        EXPECT_EQ(env_or("TUNEVOX_ENV_TEST_VAR", "fallback"), c.with_fallback);
    }
}

}  // namespace
