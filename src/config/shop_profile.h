#pragma once
// Per-shop browser profile directories: the configured profile root, one level for the
// shop's marketplace application and one for its seller name, each made safe as a
// single file-name component. Nothing here creates a directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel {

/// The profile directory of the shop (appId, sellerNick) under the configured
/// `browserProfileDir`; "店铺信息不完整" when either part is empty (checked before any
/// file is read), else the configuration's and the path rules' texts.
Result<std::filesystem::path> shop_profile_dir(const std::filesystem::path& root, std::string_view appId,
                                               std::string_view sellerNick);

/// The file-name-safe form of one character: NUL " % * . / : < > ? \ | become "%" and two
/// upper-case hex digits; every other character stays as it is.
std::string encode_path_char(char32_t c);

/// UTF-8 text with every character passed through `encode_path_char`. One-to-one, and
/// the result is always exactly one path component (never "." or "..").
std::string encode_path_component(std::string_view text);

}  // namespace ambrel
