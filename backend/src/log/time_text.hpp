// Times as RFC 3339 text: the UTC form of log lines (six fractional digits and "Z") and the
// local form of the health answer (a numeric offset, and only as many fractional digits as the
// reading needs).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelvo::log {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// 2026-03-01T06:05:09.123456Z
std::string utc_micros_text(SystemTime time);

// The wall-clock reading `seconds` (since the epoch, UTC) plus `nanos`, shown at the given offset
// from UTC: no fraction when nanos is 0, else 3, 6 or 9 digits, whichever is exact; the offset as
// +HH:MM or -HH:MM, never "Z". 2026-03-01T14:05:09.123456700+08:00
std::string offset_text(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset_seconds);

// `time` in the offset form, at the offset from UTC that the local zone has in force then (the
// zone as the C library's localtime_r reads it). An offset changes only on a whole second, so
// each thread asks the C library once per second it sees and keeps the answer; localtime_r
// takes a process-wide lock that every request would otherwise queue on.
std::string local_text(SystemTime time);

// local_text of the system clock's current reading.
std::string local_now_text();

} // namespace zelvo::log
