#pragma once
// What the configuration saver writes. The durability test alternates between two
// documents; a file it finds after a kill must be one of them, byte for byte. The
// concurrency test runs several writers whose settings name their writer and round, so
// that any document can be told to be one writer's whole content or a mixture.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/client_config.h"

namespace ambrel::testing {

inline ClientConfig saver_config(int which) {
    ClientConfig c;
    c.settings.pollInterval = which == 0 ? 5 : 60;
    // Large enough that a kill often lands inside a write.
    c.settings.artifactsDir = std::string(which == 0 ? 40000 : 70000, which == 0 ? 'a' : 'b');
    c.device = {"dev_saver", std::string(20000, 'n'), "kdt_saver"};
    return c;
}

/// The settings writer `id` stores in round `round`: of a length that differs from
/// round to round and writer to writer, so a shorter write over a longer one would
/// leave a tail behind.
inline Settings writer_settings(int id, int round) {
    Settings s;
    const std::size_t length = 500 + static_cast<std::size_t>((id * 7919 + round * 104729) % 30000);
    s.pollInterval = std::uint64_t{5} + static_cast<std::uint64_t>(id);
    s.browserProfileDir = fmt::format("{}:{}:{}", id, round, length);
    s.artifactsDir = std::string(length, static_cast<char>('a' + id));
    return s;
}

/// The writer whose whole settings `s` are, or nullopt for anything else.
inline std::optional<int> writer_of(const Settings& s) {
    int id = -1, round = -1;
    std::size_t length = 0;
    if (std::sscanf(s.browserProfileDir.c_str(), "%d:%d:%zu", &id, &round, &length) != 3 || id < 0 || id > 20)
        return std::nullopt;
    if (s != writer_settings(id, round) || length != s.artifactsDir.size()) return std::nullopt;
    return id;
}

/// The writers' counts of landed cycles, kept in the device name as "c0,c1,...".
inline std::vector<long> writer_counts(const std::string& name, std::size_t writers) {
    std::vector<long> counts(writers, 0);
    std::size_t i = 0, pos = 0;
    while (i < writers && pos < name.size()) {
        const std::size_t comma = name.find(',', pos);
        counts[i++] = std::stol(name.substr(pos, comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return counts;
}

inline std::string counts_text(const std::vector<long>& counts) {
    std::string out;
    for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? "," : "") + std::to_string(counts[i]);
    return out;
}

}  // namespace ambrel::testing
