// RFC 3339 formatting over the C library's calendar conversion. The local form keeps, per thread,
// the text of the last whole second it wrote (date, time and offset), so a request pays for the
// C library's conversion and its lock only at a new second.
#include "log/time_text.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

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

namespace {

// Zero when exact: no fraction; else a point and 3, 6 or 9 digits, whichever is exact.
std::string fraction_text(std::uint32_t nanos)
{
    if (nanos == 0) return {};
    unsigned digits = 9;
    std::uint32_t value = nanos;
    if (nanos % 1'000'000 == 0) {
        digits = 3;
        value = nanos / 1'000'000;
    } else if (nanos % 1000 == 0) {
        digits = 6;
        value = nanos / 1000;
    }
    std::string text(digits + 1, '0');
    text[0] = '.';
    for (unsigned i = digits; value != 0; --i, value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    return text;
}

// The whole second's part of the offset form, and the offset it was written at.
struct SecondText {
    std::int64_t seconds;
    std::string calendar; // 2026-03-01T14:05:09
    std::string offset;   // +08:00
};

SecondText second_text(std::int64_t seconds, std::int32_t offset_seconds)
{
    // Shift to the zone by hand so the text does not depend on the process's own time zone.
    return {seconds, calendar_text(static_cast<std::time_t>(seconds + offset_seconds), false, nullptr),
            offset_suffix(offset_seconds)};
}

std::string join(const SecondText& second, std::uint32_t nanos)
{
    std::string text;
    text.reserve(40);
    text.append(second.calendar).append(fraction_text(nanos)).append(second.offset);
    return text;
}

} // namespace

std::string offset_text(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset_seconds)
{
    return join(second_text(seconds, offset_seconds), nanos);
}

std::string local_text(SystemTime time)
{
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    split(time, seconds, nanos);
    thread_local std::optional<SecondText> last;
    if (!last || last->seconds != seconds) {
        long offset = 0;
        calendar_text(static_cast<std::time_t>(seconds), true, &offset);
        last = second_text(seconds, static_cast<std::int32_t>(offset));
    }
    return join(*last, nanos);
}

std::string local_now_text()
{
    return local_text(std::chrono::system_clock::now());
}

} // namespace zelvo::log
