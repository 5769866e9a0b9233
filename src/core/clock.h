#pragma once
// The wall clock of the client, replaceable in tests.

#include <chrono>
#include <cstdint>
#include <string>

namespace ambrel::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Source = TimePoint (*)();

/// The current wall-clock time from the installed source (the system clock by default).
TimePoint now();

/// Whole seconds since 1970-01-01 00:00:00 UTC; a clock set before 1970 counts as 0.
std::uint64_t unix_seconds();

/// The UTC text "YYYY-MM-DDTHH:MM:SS.000Z" of whole Unix seconds.
std::string iso_utc(std::uint64_t unix_seconds);

/// Installs a clock source for the whole process; returns the previous one.
Source set_source(Source source);

/// Installs a source for the lifetime of the object (tests).
class ScopedSource {
public:
    explicit ScopedSource(Source s) : previous_(set_source(s)) {}
    ~ScopedSource() { set_source(previous_); }
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;

private:
    Source previous_;
};

}  // namespace ambrel::clock

namespace ambrel {
/// The current time as the UTC text of the exchange log, heartbeats and reports.
std::string iso_utc_now();
}  // namespace ambrel
