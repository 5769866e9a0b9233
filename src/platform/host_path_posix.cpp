/*
 * Converts and joins paths by the rules of std::filesystem, keeping typed bytes unchanged.
 */
#include "platform/host_path.h"

#include "core/text.h"

namespace ambrel::host_path {

std::filesystem::path from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string display(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

bool is_absolute(const std::filesystem::path& p) { return p.is_absolute(); }

// An absolute `p` replaces `base`: "/a" and "/b" give "/b".
std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& p) { return base / p; }

}  // namespace ambrel::host_path
