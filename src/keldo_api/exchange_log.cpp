#include "keldo_api/exchange_log.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/code_root.h"
#include "core/clock.h"
#include "core/json/value.h"
#include "core/text.h"
#include "platform/fs.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogCut = 8000;

std::mutex g_override_mutex;
std::optional<std::vector<fs::path>> g_override;

// Appends of concurrent requests must never interleave within an entry; each entry is
// also one write, so other processes appending to the same file do not split it either.
std::mutex g_write_mutex;

bool mask_members(json::Value& v) {
    bool changed = false;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if ((it.key() == "deviceToken" || it.key() == "bindingCode") && it->is_string()) {
                *it = std::string(kLogMask);
                changed = true;
            } else {
                changed = mask_members(*it) || changed;
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) changed = mask_members(e) || changed;
    }
    return changed;
}

void append_to_file(const std::string& line) {
    std::vector<fs::path> dirs;
    {
        std::lock_guard lock(g_override_mutex);
        dirs = g_override ? *g_override : exchange_log_candidates();
    }
    for (const auto& dir : dirs) {
        const fs::path logs = dir / "logs";
        std::error_code ec;
        fs::create_directories(logs, ec);
        if (ec) continue;
        fsx::AppendStage stage;
        if (!fsx::append_file(logs / "keldo-http.log", line, &stage) && stage == fsx::AppendStage::Open) continue;
        return;  // a failed write still ends the search
    }
}

}  // namespace

std::string mask_for_log(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) return std::string(text);
    if (!mask_members(*value)) return std::string(text);
    auto masked = json::dump_compact(*value);
    // Never fall back to the unmasked text.
    return masked ? std::move(*masked) : std::string(kLogMask);
}

std::string truncate_for_log(std::string_view text) {
    std::string valid;
    if (!text::is_valid_utf8(text)) {
        valid = text::from_utf8_lossy(text);
        text = valid;
    }
    const std::size_t count = text::count_code_points(text);
    if (count <= kLogCut) return std::string(text);
    return fmt::format("{}…(truncated,{} chars)", text::first_code_points(text, kLogCut), count);
}

std::vector<fs::path> exchange_log_candidates() {
    std::vector<fs::path> dirs;
    if (const fs::path root = dev_project_root(); root != fs::path(".")) dirs.push_back(root);
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec) dirs.push_back(std::move(cwd));
    return dirs;
}

std::optional<std::vector<fs::path>> override_exchange_log_dirs(std::optional<std::vector<fs::path>> dirs) {
    std::lock_guard lock(g_override_mutex);
    return std::exchange(g_override, std::move(dirs));
}

void log_http_exchange(std::string_view method, std::string_view url, std::string_view request,
                       std::uint16_t status, std::string_view response) noexcept {
    try {
        const std::string entry =
            fmt::format("[keldo-http] {} {}\n  request={}\n  status={}\n  response={}", method, url,
                        truncate_for_log(mask_for_log(request)), status, truncate_for_log(mask_for_log(response)));
        std::lock_guard lock(g_write_mutex);
        if (std::FILE* err = stderr) {
            const std::string line = entry + "\n";
            (void)std::fwrite(line.data(), 1, line.size(), err);
        }
        append_to_file(fmt::format("{} {}\n", iso_utc_now(), entry));
    } catch (...) {
        // The log must never stop the request it records.
    }
}

}  // namespace ambrel
