#include "core/time.h"

#include "core/error.h"
#include "core/text.h"

#include <locale.h>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <vector>

namespace quillora {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

Timestamp utc_now() {
    // system_clock counts from the Unix epoch in UTC; the zone never enters.
    return std::chrono::floor<microseconds>(std::chrono::system_clock::now());
}

Timestamp make_timestamp(int year, unsigned month, unsigned day, int hour, int minute, int second, int microsecond) {
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return Timestamp{std::chrono::sys_days{date}} + hours{hour} + minutes{minute} + seconds{second} +
           microseconds{microsecond};
}

std::string dt_to_str(const Timestamp& time) {
    const auto day_start = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day_start};
    const std::chrono::hh_mm_ss clock{time - day_start};
    const auto micros = clock.subseconds().count();

    char buffer[40];
    int written = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                                static_cast<int>(clock.seconds().count()));
    if (micros != 0) {
        written += std::snprintf(buffer + written, sizeof buffer - static_cast<std::size_t>(written), ".%06lld",
                                 static_cast<long long>(micros));
    }
    return std::string(buffer, static_cast<std::size_t>(written));
}

namespace {

std::tm utc_fields(const Timestamp& time) {
    const auto day_start = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day_start};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<seconds>(time - day_start)};
    const std::chrono::sys_days year_start{date.year() / std::chrono::January / 1};
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_wday = static_cast<int>(std::chrono::weekday{day_start}.c_encoding());
    fields.tm_yday = static_cast<int>((day_start - year_start).count());
    return fields;
}

// The fields written with the pattern in the calling thread's locale.
std::string format_fields(const std::tm& fields, std::string_view pattern) {
    // The wide form gives code points whatever the locale's character set.
    const std::wstring wide_pattern(pattern.begin(), pattern.end());
    std::vector<wchar_t> buffer(64 + 8 * pattern.size());
    std::size_t written = 0;
    // 0 means either "too small" or an empty result (a locale without AM/PM
    // gives one for "%p"); past a generous size it can only be the latter.
    while ((written = std::wcsftime(buffer.data(), buffer.size(), wide_pattern.c_str(), &fields)) == 0 &&
           !pattern.empty() && buffer.size() < 4096) {
        buffer.resize(buffer.size() * 2);
    }
    std::u32string code_points;
    code_points.reserve(written);
    for (std::size_t i = 0; i < written; ++i) code_points.push_back(static_cast<char32_t>(buffer[i]));
    return text::from_code_points(code_points);
}

// The "C" locale's time words for the calling thread while it lives; other
// threads and the process locale stay as they are.
class EnglishTimeWords {
public:
    EnglishTimeWords() : previous_(uselocale(c_locale())) {}
    ~EnglishTimeWords() { uselocale(previous_); }
    EnglishTimeWords(const EnglishTimeWords&) = delete;
    EnglishTimeWords& operator=(const EnglishTimeWords&) = delete;

private:
    static locale_t c_locale() {
        static const locale_t english = newlocale(LC_ALL_MASK, "C", locale_t(0));
        if (english == locale_t(0)) throw Error("the C locale cannot be made");
        return english;
    }

    const locale_t previous_;
};

}  // namespace

std::string format_utc(const Timestamp& time, std::string_view pattern) {
    return format_fields(utc_fields(time), pattern);
}

std::string format_utc_english(const Timestamp& time, std::string_view pattern) {
    const EnglishTimeWords english;
    return format_fields(utc_fields(time), pattern);
}

bool locale_has_am_pm() {
    std::tm morning{};
    morning.tm_hour = 9;
    std::tm evening{};
    evening.tm_hour = 21;
    return !format_fields(morning, "%p").empty() && !format_fields(evening, "%p").empty();
}

std::optional<std::string> dt_to_str(const std::optional<Timestamp>& time) {
    if (!time) return std::nullopt;
    return dt_to_str(*time);
}

namespace {

class TimeTextReader {
public:
    explicit TimeTextReader(std::string_view text) : text_(text) {}

    Timestamp read() {
        const int year = digits(4);
        expect('-');
        const int month = digits(2);
        expect('-');
        const int day = digits(2);
        int hour = 0, minute = 0, second = 0, micro = 0;
        if (!at_end() && (peek() == 'T' || peek() == ' ')) {
            ++pos_;
            hour = digits(2);
            expect(':');
            minute = digits(2);
            if (!at_end() && peek() == ':') {
                ++pos_;
                second = digits(2);
                if (!at_end() && (peek() == '.' || peek() == ',')) {
                    ++pos_;
                    micro = fraction_micros();
                }
            }
        }
        const minutes offset = read_offset();
        if (!at_end()) fail();

        const std::chrono::year_month_day date{std::chrono::year{year},
                                               std::chrono::month{static_cast<unsigned>(month)},
                                               std::chrono::day{static_cast<unsigned>(day)}};
        if (!date.ok() || hour > 23 || minute > 59 || second > 59) fail();
        return make_timestamp(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute, second,
                              micro) -
               offset;
    }

private:
    [[noreturn]] void fail() const { throw ValueError("invalid ISO-8601 date and time: '" + std::string(text_) + "'"); }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void expect(char c) {
        if (at_end() || peek() != c) fail();
        ++pos_;
    }

    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end() || peek() < '0' || peek() > '9') fail();
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }

    int fraction_micros() {
        int value = 0;
        int count = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            if (count == 6) fail();
            value = value * 10 + (text_[pos_++] - '0');
            ++count;
        }
        if (count == 0) fail();
        for (; count < 6; ++count) value *= 10;
        return value;
    }

    minutes read_offset() {
        if (at_end()) return minutes{0};
        if (peek() == 'Z') {
            ++pos_;
            return minutes{0};
        }
        if (peek() != '+' && peek() != '-') fail();
        const int sign = text_[pos_++] == '-' ? -1 : 1;
        const int off_hours = digits(2);
        int off_minutes = 0;
        if (!at_end()) {
            if (peek() == ':') ++pos_;
            off_minutes = digits(2);
        }
        if (off_hours > 23 || off_minutes > 59) fail();
        return minutes{sign * (off_hours * 60 + off_minutes)};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<Timestamp> str_to_dt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return TimeTextReader(text).read();
}

std::optional<Timestamp> str_to_dt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return str_to_dt(std::string_view(*text));
}

}  // namespace quillora
