/*
 * Parses version text into numbers and identifiers, and orders two parsed versions. The text is
 * taken apart from the back: build metadata first, then the pre-release, and what is left must be
 * exactly three numbers. The ordering relies on checks made while parsing, chiefly that numeric
 * identifiers have no leading zeros, so versions should come from the parser before they are
 * compared.
 */
#include "update/semver.h"

#include <charconv>

namespace ambrel::update {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool valid_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool number(std::string_view s, std::uint64_t& out) {
    // No leading zeros ("01" is not a version number).
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
    // A number too large for 64 bits sets ec and is refused, not wrapped.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // Empty parts are kept, and empty text gives one empty part, so "1.2.3-" and "1.2.3-a..b"
        // fail the identifier check.
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

int three_way(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const auto invalid = [&] { return err("invalid version \"{}\"", text); };
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    Version v;
    // Cut before the dash is looked for, because build metadata may hold dashes: "1.2.3+a-b" has
    // no pre-release.
    if (const auto plus = s.find('+'); plus != std::string_view::npos) {
        const std::string_view build = s.substr(plus + 1);
        for (std::string_view id : split(build, '.'))
            if (!valid_identifier(id)) return invalid();
        v.build = std::string(build);
        s = s.substr(0, plus);
    }
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(s.substr(dash + 1), '.')) {
            // Leading zeros are refused only here, not in build metadata: "1.2.3-01" fails,
            // "1.2.3+01" passes.
            if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return invalid();
            v.pre_release.emplace_back(id);
        }
        s = s.substr(0, dash);
    }
    const auto core = split(s, '.');
    if (core.size() != 3 || !number(core[0], v.major) || !number(core[1], v.minor) || !number(core[2], v.patch)) {
        return invalid();
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // A release sorts after every pre-release of the same version.
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        if (xn && yn) {
            // Numeric identifiers compare as numbers: longer (no leading zeros) is larger.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            // Digit strings of equal length sort as text just as they do as numbers, so
            // identifiers of any length compare without overflow.
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the shorter list sorts first: "1.0.0-beta" before
    // "1.0.0-beta.1".
    return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace ambrel::update
