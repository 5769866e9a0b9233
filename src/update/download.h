#pragma once
// The updater's download of a package: a plain GET whose body may be large and slow,
// so it has a size cap and a stall limit instead of the platform calls' fixed time-outs.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel::update {

/// The body of a 2xx reply to GET `url`, at most `max_bytes`. Redirects are followed
/// (only to HTTPS unless `allow_http`); no proxy; TLS verified against the system's roots.
Result<std::string> download_package(std::string_view url, bool allow_http, std::size_t max_bytes);

}  // namespace ambrel::update
