// Test fixtures for the clock: a local time zone set for the life of an object, and time points
// written as UTC calendar dates.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zvm::test {

// Sets TZ (a POSIX rule such as "ZZZ-02", two hours east of UTC, which needs no time-zone data) and
// re-reads it with tzset; the previous value is restored afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& rule);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// The instant of a UTC calendar date and time of day.
std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour = 0,
                                               int minute = 0, int second = 0);

}  // namespace zvm::test
