// RFC 3339 formatting over the C library's calendar conversion.
#include "log/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace zelvo::log {

namespace {

std::string calendar_text(std::time_t t, bool local, long* offset)
{
    std::tm tm{};
    if (local) {
        localtime_r(&t, &tm);
        *offset = tm.tm_gmtoff;
    } else {
        gmtime_r(&t, &tm);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Floor division, so times before the epoch keep a fraction in [0, 1 s).
void split(SystemTime time, std::int64_t& seconds, std::uint32_t& nanos)
{
    const auto ns = time.time_since_epoch().count();
    seconds = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --seconds;
    }
    nanos = static_cast<std::uint32_t>(rem);
}

std::string offset_suffix(long offset)
{
    const char sign = offset < 0 ? '-' : '+';
    const long a = offset < 0 ? -offset : offset;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    return buf;
}

} // namespace

std::string utc_micros_text(SystemTime time)
{
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    split(time, seconds, nanos);
    auto text = calendar_text(static_cast<std::time_t>(seconds), false, nullptr);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06uZ", nanos / 1000);
    return text + frac;
}

std::string offset_text(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset_seconds)
{
    // Shift to the zone by hand so the text does not depend on the process's own time zone.
    auto text = calendar_text(static_cast<std::time_t>(seconds + offset_seconds), false, nullptr);
    char frac[16] = "";
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
        else if (nanos % 1000 == 0)
            std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
        else
            std::snprintf(frac, sizeof frac, ".%09u", nanos);
    }
    return text + frac + offset_suffix(offset_seconds);
}

std::string local_now_text()
{
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    split(std::chrono::system_clock::now(), seconds, nanos);
    long offset = 0;
    calendar_text(static_cast<std::time_t>(seconds), true, &offset);
    return offset_text(seconds, nanos, static_cast<std::int32_t>(offset));
}

} // namespace zelvo::log
