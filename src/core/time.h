#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A UTC date-time with microsecond precision and no time-zone marker. Every
// stored time of the program is one of these; QDateTime holds only
// milliseconds and must not carry them.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The wall clock, read once, as UTC (whatever TZ says).
Timestamp utc_now();

// The stored text form: YYYY-MM-DDTHH:MM:SS, then ".ffffff" only when the
// microseconds are not zero. None stays none (a NULL column).
std::optional<std::string> dt_to_str(const std::optional<Timestamp>& time);
std::string dt_to_str(const Timestamp& time);

// Reads the stored form back. Accepts a blank in place of the T, one to six
// fraction digits, an optional seconds field, a date alone, and an offset
// (Z, +HH:MM, +HHMM, +HH), which is applied so that the result is UTC.
// None or an empty text gives none; any other text that is not an ISO-8601
// date and time throws ValueError.
std::optional<Timestamp> str_to_dt(const std::optional<std::string>& text);
std::optional<Timestamp> str_to_dt(std::string_view text);
inline std::optional<Timestamp> str_to_dt(const std::string& text) { return str_to_dt(std::string_view(text)); }
inline std::optional<Timestamp> str_to_dt(const char* text) { return str_to_dt(std::string_view(text)); }

// The time's UTC clock fields written with a strftime pattern (ASCII) in the
// process locale's language: month and day names and the AM/PM marker are
// the locale's (LC_TIME), and the text comes back as UTF-8 whatever the
// locale's character set. No time-zone conversion is done.
std::string format_utc(const Timestamp& time, std::string_view pattern);
// The same in English whatever the process locale says: the "C" locale's
// month and day names and AM or PM.
std::string format_utc_english(const Timestamp& time, std::string_view pattern);
// Whether the process locale writes an AM/PM marker ("%p"). Many locales
// (German among them) have none and read their times on the 24-hour clock.
bool locale_has_am_pm();

// A timestamp from calendar fields, for tests and fixed dates.
Timestamp make_timestamp(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                         int microsecond = 0);

}  // namespace quillora
