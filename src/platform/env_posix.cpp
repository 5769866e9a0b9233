/*
 * Reads through getenv and copies at once, since later environment changes may invalidate the
 * pointer.
 */
#include "platform/env.h"

#include <cstdlib>

namespace ambrel::env {

std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace ambrel::env
