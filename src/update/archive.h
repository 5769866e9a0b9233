#pragma once
// The Linux update package: a gzip-compressed tar archive that holds the new client
// executable. Only what installing needs is read: one regular file by name.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel::update {

/// The content of the regular file `name` (also found as "./name") in the .tar.gz
/// `archive`. Fails for a damaged archive, a missing entry, or content beyond `max_size`.
Result<std::string> extract_file(std::string_view archive, std::string_view name, std::size_t max_size);

/// A .tar.gz holding one regular file (mode 0755) with `content` under `name`: the form
/// the release script and the tests build.
Result<std::string> make_single_file_archive(std::string_view name, std::string_view content);

}  // namespace ambrel::update
