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

// ---- Masking of texts the strict reader refuses -------------------------------------
// Such a text (a number out of range, a lone surrogate escape, a byte-order mark, a text
// cut short) may still carry a token, so its members are found by a scan of the text
// itself rather than by reading it.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i;
}

// `text[i]` is a quotation mark: the index after the string it opens (the end of the
// text for a string never closed).
std::size_t string_end(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a string token (quotation marks included), escapes resolved as far as they
// are well formed; what is not is kept as written.
std::string decode_string_token(std::string_view token) {
    std::string out;
    const std::size_t end = token.size() >= 2 && token.back() == '"' ? token.size() - 1 : token.size();
    for (std::size_t i = 1; i < end; ++i) {
        const char c = token[i];
        if (c != '\\' || i + 1 >= end) {
            out += c;
            continue;
        }
        const char e = token[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp = 0;
                bool ok = i + 4 < end;
                for (std::size_t k = 1; ok && k <= 4; ++k) {
                    const int d = hex_digit(token[i + k]);
                    ok = d >= 0;
                    cp = cp * 16 + static_cast<char32_t>(d);
                }
                if (!ok) {
                    out += "\\u";
                    break;
                }
                i += 4;
                text::append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? U'\uFFFD' : cp);
                break;
            }
            default: out += e; break;  // \" \\ \/ and anything else: the character itself
        }
    }
    return out;
}

bool is_secret_key(std::string_view token) {
    // Neither name is longer than 11 characters, 6 bytes each when escaped.
    if (token.size() > 2 + 6 * 11 + 1) return false;
    const std::string key = decode_string_token(token);
    return key == "deviceToken" || key == "bindingCode";
}

std::string mask_members_in_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const std::size_t token_end = string_end(text, i);
        const std::string_view token = text.substr(i, token_end - i);
        out += token;
        i = token_end;
        if (!is_secret_key(token)) continue;
        const std::size_t colon = skip_space(text, i);
        if (colon >= text.size() || text[colon] != ':') continue;  // not a member name
        const std::size_t value = skip_space(text, colon + 1);
        out += text.substr(i, value - i);
        i = value;
        if (value >= text.size() || text[value] == '{' || text[value] == '[') continue;  // scanned on as it comes
        std::size_t value_end = value;
        if (text[value] == '"') {
            value_end = string_end(text, value);
        } else {
            while (value_end < text.size() && !is_json_space(text[value_end]) && text[value_end] != ',' &&
                   text[value_end] != '}' && text[value_end] != ']')
                ++value_end;
            const std::string_view bare = text.substr(value, value_end - value);
            if (bare == "null" || bare == "true" || bare == "false") continue;
        }
        out += '"';
        out += kLogMask;
        out += '"';
        i = value_end;
    }
    return out;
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
    if (!value) return mask_members_in_text(text);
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
