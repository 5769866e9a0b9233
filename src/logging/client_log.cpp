#include "logging/client_log.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "platform/fs.h"

namespace ambrel {
namespace fs = std::filesystem;

std::mutex CLIENT_LOG_LOCK;

fs::path client_log_dir(const fs::path& app_data_dir) { return app_data_dir / "data" / "client-logs"; }

fs::path client_log_file(const fs::path& app_data_dir, std::uint64_t unix_seconds) {
    return client_log_dir(app_data_dir) / fmt::format("{}.log", unix_seconds / 86400);
}

void append_client_log(const fs::path& app_data_dir, std::string_view message) noexcept {
    try {
        // Held until the file is closed; lock() throws only when unusable.
        std::lock_guard lock(CLIENT_LOG_LOCK);
        std::error_code ec;
        fs::create_directories(client_log_dir(app_data_dir), ec);
        // One reading for both, so a line written just before midnight lands in its own day.
        const std::uint64_t now = clock::unix_seconds();
        (void)fsx::append_file(client_log_file(app_data_dir, now), fmt::format("[{}] {}\n", now, message));
    } catch (...) {
        // Swallowed by design; see the header.
    }
}

}  // namespace ambrel
