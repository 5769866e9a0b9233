/*
 * Checks that Unix seconds become ISO UTC text, first for given values, then through a replaced
 * clock source.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

namespace ambrel::clock {
namespace {

TEST(IsoUtc, FormatsProlepticGregorianDates) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1709251199, "2024-02-29T23:59:59.000Z"},
        {1709251200, "2024-03-01T00:00:00.000Z"},
        {951782400, "2000-02-29T00:00:00.000Z"},
        {4102444800, "2100-01-01T00:00:00.000Z"},
        {253402300800, "10000-01-01T00:00:00.000Z"},  // at least four digits, more when needed
    };
    for (const auto& c : cases) EXPECT_EQ(iso_utc(c.secs), c.text) << c.secs;
}

TEST(IsoUtc, NowUsesTheInstalledClockAndClampsBefore1970) {
    {
        // Five hours before the epoch must give 0; an unsigned count would otherwise wrap to a
        // huge number.
        ScopedSource s([] { return TimePoint{} - std::chrono::hours(5); });
        EXPECT_EQ(unix_seconds(), 0u);
        EXPECT_EQ(iso_utc_now(), "1970-01-01T00:00:00.000Z");
    }
    {
        // The 999 milliseconds are dropped. Rounding up would already show March 1.
        ScopedSource s([] { return TimePoint{} + std::chrono::seconds(1709251199) + std::chrono::milliseconds(999); });
        EXPECT_EQ(iso_utc_now(), "2024-02-29T23:59:59.000Z");
    }
}

}  // namespace
}  // namespace ambrel::clock
