/*
 * Converts between a UnixTime, made of signed seconds plus nanoseconds, and RFC 3339 text in UTC.
 * Helpers in the anonymous namespace do the calendar arithmetic. civil_from_days and
 * days_from_civil map a day count to a proleptic Gregorian year, month and day and back, and
 * floor_div keeps negative times on the correct earlier day. format_rfc3339 always writes a zero
 * offset and rejects years outside 0000..9999, while parse_rfc3339 accepts any offset and folds it
 * into the seconds.
 */
#include <zorv/platform/time.hpp>

#include <cstdio>

namespace zorv::platform {

namespace {

// Days since 1970-01-01 to a civil date, and back (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // 146097 is the number of days in 400 Gregorian years, so era and day-of-era come from plain
    // division; months are counted from March (mp 0 is March), which puts the leap day at the end
    // of each computed year.
    z += 719468;
    // Rounds the era toward negative infinity for days before the shifted start, which keeps doe
    // within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, because the computed year started in
    // March.
    if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Moves January and February into the previous March-based year, which undoes the last step of
    // civil_from_days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Division that rounds toward negative infinity: floor_div(-1, 86400) starts at q=0, sees a
// nonzero remainder with operands of opposite sign and returns -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Gregorian rule, so 1900 is not a leap year and 2000 is.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; parse_rfc3339 checks the month before it calls this function, and that
    // order keeps the table index in range.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

UnixTime to_unix_time(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t secs = floor_div(ns, 1'000'000'000);
    // Thanks to floor_div, -1 ns gives secs=-1 and nanos=999999999, so nanos always stays within
    // 0..999999999.
    return UnixTime{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

Result<std::string> format_rfc3339(UnixTime t, Rfc3339Fraction fraction, Rfc3339Offset offset) {
    if (t.nanos > 999'999'999) return fail("invalid time: nanoseconds out of range");
    std::int64_t days = floor_div(t.seconds, 86400);
    std::int64_t sod = t.seconds % 86400;  // not seconds - days * 86400: that overflows near INT64_MIN
    if (sod < 0) sod += 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    // Bound the day count first so the civil conversion cannot overflow.
    if (days < -800'000 || days > 3'000'000) return fail("time out of range for RFC 3339: " + std::to_string(t.seconds));
    civil_from_days(days, y, m, d);
    // Rejects years that don't fit the four-digit field, such as any year before 0.
    if (y < 0 || y > 9999) return fail("time out of range for RFC 3339: " + std::to_string(t.seconds));
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                          static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    int digits = 0;
    switch (fraction) {
        case Rfc3339Fraction::None: digits = 0; break;
        case Rfc3339Fraction::Millis: digits = 3; break;
        case Rfc3339Fraction::Micros: digits = 6; break;
        case Rfc3339Fraction::Nanos: digits = 9; break;
        case Rfc3339Fraction::Auto:
            // Auto picks the fewest of 0, 3, 6 or 9 digits that loses nothing: 500000000 ns gives
            // ".500" and 1500000 ns gives ".001500".
            digits = t.nanos == 0 ? 0 : t.nanos % 1'000'000 == 0 ? 3 : t.nanos % 1'000 == 0 ? 6 : 9;
            break;
    }
    if (digits > 0) {
        // Prints all nine digits and keeps the dot plus the first digits of them, so fixed
        // precisions truncate instead of rounding: 123456789 ns with Millis gives ".123".
        std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        out.append(buf, static_cast<std::size_t>(1 + digits));
    }
    // The time is always UTC, and offset only picks the spelling of the zero offset.
    out.append(offset == Rfc3339Offset::Z ? "Z" : "+00:00");
    return out;
}

Result<UnixTime> parse_rfc3339(std::string_view s) {
    auto bad = [&] { return fail("invalid RFC 3339 time: \"" + std::string(s) + "\""); };
    std::size_t i = 0;
    // Reads exactly count digits at the shared cursor i; on failure i may already have moved, but
    // every caller then returns bad().
    auto digits = [&](int count, int& value) {
        if (i + static_cast<std::size_t>(count) > s.size()) return false;
        value = 0;
        for (int k = 0; k < count; ++k) {
            char c = s[i++];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    auto expect = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return bad();
    // The date and the time may be separated by 'T', 't' or a space.
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return bad();
    ++i;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) return bad();
    // The month is checked before days_in_month is called, so that call always gets 1..12;
    // February 29 passes only in leap years.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 60)
        return bad();
    // A leap second is accepted and folded into 59, so 23:59:60 and 23:59:59 give the same second.
    if (second == 60) second = 59;
    std::uint32_t nanos = 0;
    if (expect('.')) {
        int count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the ninth are not accumulated, and a fraction with more than nine digits
            // is rejected below.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0 || count > 9) return bad();
        // Scales up to nanoseconds: ".5" reads 5, and eight multiplications by 10 make it
        // 500000000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        // The offset needs the colon form, with hours up to 23 and minutes up to 59.
        if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
        // For example "+05:30" gives 19800, and subtracting it below turns local time into UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return bad();
    }
    // Trailing text after the offset makes the whole input invalid.
    if (i != s.size()) return bad();
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second - offset;
    return UnixTime{secs, nanos};
}

}  // namespace zorv::platform
