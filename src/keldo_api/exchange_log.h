#pragma once
// The HTTP exchange log: one entry per platform request whose reply was read, on
// standard error and appended to keldo-http.log. Secrets are masked before anything is
// written, and the log never fails its caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

/// The value that stands in the log for a device token or a binding code.
inline constexpr std::string_view kLogMask = "********";

/// Writes one entry (method, URL, request, status, response) to standard error and
/// appends it, behind the UTC time, to keldo-http.log. Never fails and never throws.
void log_http_exchange(std::string_view method, std::string_view url, std::string_view request,
                       std::uint16_t status, std::string_view response) noexcept;

/// The text when it has at most 8000 code points, else its first 8000 followed by
/// "…(truncated,{} chars)" with the whole count.
std::string truncate_for_log(std::string_view text);

/// A JSON text with every string member named deviceToken or bindingCode, at any depth,
/// replaced by the mask and written again compactly; a JSON text without such a member
/// unchanged. A text the strict reader refuses keeps its form, but the value of every
/// such member found in it (a quoted name, a colon, the value) is the quoted mask.
std::string mask_for_log(std::string_view text);

/// The directories whose `logs` folder may take keldo-http.log, in the order tried: the
/// development project directory (when the build-time shell directory has a parent),
/// then the working directory.
std::vector<std::filesystem::path> exchange_log_candidates();

/// TESTS AND DEVELOPMENT TOOLS ONLY: tries `dirs` in place of the candidates above, for the
/// whole process (nullopt restores them), so that a run never writes into the repository.
/// Returns the override it replaced.
std::optional<std::vector<std::filesystem::path>> override_exchange_log_dirs(
    std::optional<std::vector<std::filesystem::path>> dirs);

}  // namespace ambrel
