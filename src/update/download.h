#pragma once
// The updater's download of a package: a plain GET whose body may be large and slow,
// so it has a size cap and a stall limit instead of the platform calls' fixed time-outs.
// One sibling per host, chosen by CMake: download_curl.cpp (libcurl, Linux) and
// download_winhttp.cpp (WinHTTP, Windows), each also holding the host's URL parser
// (Url::parse, updater.h).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel::update {

/// How long a download may go without a byte arriving (the connection has its own 30 s).
inline constexpr std::chrono::seconds kDownloadStallLimit{30};

/// The body of a 2xx reply to GET `url`, at most `max_bytes`. Up to 10 redirects are
/// followed (only to HTTPS unless `allow_http`); no proxy; TLS verified against the
/// system's roots. A transfer that stalls for `stall_limit` is given up (the tests shorten it).
Result<std::string> download_package(std::string_view url, bool allow_http, std::size_t max_bytes,
                                     std::chrono::seconds stall_limit = kDownloadStallLimit);

}  // namespace ambrel::update
