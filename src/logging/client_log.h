#pragma once
// The client log: one line per event, "[seconds] message", in one file per UTC day under
// data/client-logs of the application data directory.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace ambrel {

/// Serialises every append of the process, so lines of concurrent callers never interleave.
extern std::mutex CLIENT_LOG_LOCK;

/// data/client-logs under the application data directory.
std::filesystem::path client_log_dir(const std::filesystem::path& app_data_dir);

/// The day file of the given Unix seconds: "{seconds / 86400}.log" in `client_log_dir`.
std::filesystem::path client_log_file(const std::filesystem::path& app_data_dir, std::uint64_t unix_seconds);

/// Appends "[{seconds}] {message}\n" to today's file. Never fails and never throws: a log
/// that cannot be written must not stop the work it records.
void append_client_log(const std::filesystem::path& app_data_dir, std::string_view message) noexcept;

}  // namespace ambrel
