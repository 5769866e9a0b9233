#pragma once
// The client log read back for the operator (shown in the page or exported to a file)
// and the cache directory data/client-cache emptied on request.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ambrel {

/// The most text `read_client_logs_blocking` gives back; older text is cut off.
inline constexpr std::size_t CLIENT_LOG_TEXT_CAP = 2'000'000;

/// The day files of the last `logRetentionDays` days (whole files, by day number), oldest
/// first, joined with no separator and cut to their last CLIENT_LOG_TEXT_CAP bytes at a
/// character boundary. No log directory gives the empty text; a kept file that cannot be
/// read or is not UTF-8 fails the whole read.
Result<std::string> read_client_logs_blocking();

/// The text of `read_client_logs_blocking` written to
/// data/log-exports/rpa-logs-{seconds}.txt, which is then shown in the desktop's file
/// viewer (started, not waited for; a failure to start it is ignored). Gives the path.
Result<std::string> export_client_logs_blocking();

/// Removes every entry of data/client-cache (directories with their contents, links as
/// links) and gives their number; refused while a task runs. The directory itself stays.
Result<std::uint64_t> clear_client_cache();

namespace detail {
/// The day number of a log file's stem: an optional "+" then decimal digits that fit in
/// 64 bits; anything else is day 0.
std::uint64_t log_day_of_stem(const std::filesystem::path& stem);
/// `text` without its front beyond the last `cap` bytes, starting at a whole character.
void keep_text_end(std::string& text, std::size_t cap);
}  // namespace detail

}  // namespace ambrel
