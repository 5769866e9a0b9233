#pragma once
// Semantic versions of releases: MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build metadata after "+". A pre-release sorts before its release; build
// metadata plays no part in the order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ambrel::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;
};

/// Reads "1.2.3", "1.2.3-beta.2", "1.2.3+build.5"; a leading "v" is accepted.
Result<Version> parse_version(std::string_view text);

/// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare(const Version& a, const Version& b);

}  // namespace ambrel::update
