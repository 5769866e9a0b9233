#include "desktop/client_logs.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/client_config.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/text.h"
#include "logging/client_log.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "tasks/task_state.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SECONDS_PER_DAY = 86'400;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool utf8_extension_is_log(const fs::path& p) {
    // The extension must read as UTF-8 and be "log" exactly; ".LOG" and ".txt" are not logs.
    return host_path::display(p.extension()) == ".log";
}

/// The kept day files in byte order of their names.
std::vector<fs::path> kept_log_files(const fs::path& dir, std::uint64_t cut_off, bool clock_before_1970) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return kept;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (!utf8_extension_is_log(p)) continue;
        const std::uint64_t day = detail::log_day_of_stem(p.stem());
        // The file of day N covers the seconds up to (N + 1) days; it is kept when that end
        // reaches the cut-off (a file ending exactly there is kept).
        if (clock_before_1970 || saturating_mul(day == std::numeric_limits<std::uint64_t>::max() ? day : day + 1,
                                                SECONDS_PER_DAY) >= cut_off) {
            kept.push_back(p);
        }
    }
    std::sort(kept.begin(), kept.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return kept;
}

}  // namespace

namespace detail {

std::uint64_t log_day_of_stem(const fs::path& stem) {
    const std::string text = host_path::display(stem);  // UTF-8 on every host
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

void keep_text_end(std::string& text, std::size_t cap) {
    if (text.size() <= cap) return;
    std::size_t start = text.size() - cap;
    // UTF-8 continuation bytes are 10xxxxxx: step over them to the next character's start.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
}

}  // namespace detail

Result<std::string> read_client_logs_blocking() {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    AMBREL_TRY_ASSIGN(const Settings settings, load_client_settings(root));

    const clock::TimePoint now_point = clock::now();
    const bool clock_before_1970 = now_point < clock::TimePoint{};
    const std::uint64_t now = clock::unix_seconds();
    const std::uint64_t span = saturating_mul(settings.logRetentionDays, SECONDS_PER_DAY);
    const std::uint64_t cut_off = now > span ? now - span : 0;

    std::string text;
    for (const fs::path& file : kept_log_files(client_log_dir(root), cut_off, clock_before_1970)) {
        AMBREL_TRY_ASSIGN(const std::string content, fsx::read_file(file));
        if (!text::is_valid_utf8(content)) return err_text(std::error_code(EILSEQ, std::generic_category()).message());
        text += content;
    }
    detail::keep_text_end(text, CLIENT_LOG_TEXT_CAP);
    return text;
}

Result<std::string> export_client_logs_blocking() {
    AMBREL_TRY_ASSIGN(const std::string text, read_client_logs_blocking());
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    // The folder is joined as written, so on Windows the text reads DIR\data/log-exports\FILE.
    const fs::path dir = host_path::join(root, host_path::from_utf8("data/log-exports"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(fsx::describe(ec));
    const fs::path file =
        host_path::join(dir, host_path::from_utf8(fmt::format("rpa-logs-{}.txt", clock::unix_seconds())));
    AMBREL_TRY(fsx::write_file_atomic(file, text));
    // Showing the file is a courtesy: the export has succeeded whether or not a viewer starts.
    (void)process::open_with_desktop(file);
    return host_path::display(file);
}

Result<std::uint64_t> clear_client_cache() {
    if (TASK_RUNNING.load()) return err_text("任务执行中，请稍后清理缓存");
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    // The listing is taken first, so removing entries never disturbs the iteration.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(root / "data" / "client-cache", ec);
    if (ec) return std::uint64_t{0};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::uint64_t removed = 0;
    for (const fs::directory_entry& entry : entries) {
        // A directory goes with all it holds; a link (on Windows also a junction) is
        // removed as a link, never followed into what it points at.
        AMBREL_TRY(fsx::remove_tree(entry.path()));
        ++removed;
    }
    return removed;
}

}  // namespace ambrel
