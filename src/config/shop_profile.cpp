#include "config/shop_profile.h"

#include "config/client_config.h"
#include "platform/host_path.h"
#include "config/paths.h"
#include "core/text.h"

namespace ambrel {

namespace {

bool needs_escape(char32_t c) {
    switch (c) {
        case U'\0':
        case U'"':
        case U'%':
        case U'*':
        case U'.':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|': return true;
        default: return false;
    }
}

void append_escaped(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
}

}  // namespace

std::string encode_path_char(char32_t c) {
    std::string out;
    if (needs_escape(c)) append_escaped(out, c);
    else text::append_utf8(out, c);
    return out;
}

std::string encode_path_component(std::string_view text) {
    // The twelve characters are ASCII and no byte of a multi-byte UTF-8 sequence is,
    // so a byte-wise pass is the same as a character-wise one.
    std::string out;
    out.reserve(text.size());
    for (const char b : text) {
        const auto c = static_cast<unsigned char>(b);
        if (c < 0x80 && needs_escape(c)) append_escaped(out, c);
        else out += b;
    }
    return out;
}

Result<std::filesystem::path> shop_profile_dir(const std::filesystem::path& root, std::string_view appId,
                                               std::string_view sellerNick) {
    if (appId.empty() || sellerNick.empty()) return err_text("店铺信息不完整");
    // Only the settings are needed: the credential store is not asked.
    AMBREL_TRY_ASSIGN(const Settings settings, load_client_settings(root));
    auto base = resolve_data_subdir(root, settings.browserProfileDir);
    if (!base) return base;
    return host_path::join(host_path::join(*base, host_path::from_utf8(encode_path_component(appId))),
                           host_path::from_utf8(encode_path_component(sellerNick)));
}

}  // namespace ambrel
