/*
 * Swaps the process-wide TZ variable for a scope, calling tzset after each change so the C
 * library's local-time conversions follow it, and builds time points from UTC calendar fields
 * without consulting TZ.
 */
#include "support/time_zone.hpp"

#include <cstdlib>
#include <ctime>

namespace zvm::test {

ScopedTimeZone::ScopedTimeZone(const std::string& rule) {
    // An unset TZ leaves previous_ empty, so the destructor unsets it again instead of leaving an
    // empty value.
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", rule.c_str(), 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) {
        ::setenv("TZ", previous_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour, int minute,
                                               int second) {
    using namespace std::chrono;
    const sys_days date =
        year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return system_clock::time_point(date) + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace zvm::test
