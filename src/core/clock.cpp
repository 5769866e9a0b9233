/*
 * Supplies the current time through a replaceable source and formats it as UTC text. The source is
 * one atomic function pointer shared by the whole process, so a replacement affects every later
 * reading made through now.
 */
#include "core/clock.h"

#include <atomic>

#include <fmt/format.h>

namespace ambrel::clock {
namespace {
TimePoint system_now() { return std::chrono::system_clock::now(); }
std::atomic<Source> g_source{&system_now};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Rounds down for negative days too: z = -1 gives era -1, where plain division would give 0
    // and a negative day of era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}
}  // namespace

TimePoint now() { return g_source.load()(); }

// Returns the previous source, so a caller can put it back afterwards.
Source set_source(Source source) { return g_source.exchange(source); }

std::uint64_t unix_seconds() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string iso_utc(std::uint64_t secs) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(static_cast<std::int64_t>(secs / 86400), y, m, d);
    // For example, 90061 is day 1 with 3661 seconds left, giving 1970-01-02T01:01:01.000Z.
    const std::uint64_t sod = secs % 86400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
}

}  // namespace ambrel::clock

namespace ambrel {
std::string iso_utc_now() { return clock::iso_utc(clock::unix_seconds()); }
}  // namespace ambrel
