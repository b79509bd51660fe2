/*
 * Reads environment settings, treating unset and empty variables alike as absent, so env_or falls
 * back in both cases.
 */
#include "platform/env_settings.h"

#include <cstdlib>

std::optional<std::string> env_setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

std::string env_or(const char* name, const std::string& fallback) {
    return env_setting(name).value_or(fallback);
}
