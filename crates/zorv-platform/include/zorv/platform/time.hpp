// RFC 3339 date-time texts in UTC: formatting with a chosen fraction and offset style, and parsing.
#pragma once

#include <zorv/platform/error.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::platform {

enum class Rfc3339Offset { Z, PlusZero };  // "Z" or "+00:00"
// Auto writes no fraction for whole seconds, else 3, 6 or 9 digits, as few as show the value exactly.
enum class Rfc3339Fraction { Auto, None, Millis, Micros, Nanos };

struct UnixTime {
    std::int64_t seconds = 0;     // since 1970-01-01T00:00:00Z, floor for times before it
    std::uint32_t nanos = 0;      // 0 to 999,999,999
    friend auto operator<=>(const UnixTime&, const UnixTime&) = default;
};

UnixTime to_unix_time(std::chrono::system_clock::time_point tp);

// Years 0000 to 9999 only; other instants fail.
Result<std::string> format_rfc3339(UnixTime t, Rfc3339Fraction fraction = Rfc3339Fraction::Auto,
                                   Rfc3339Offset offset = Rfc3339Offset::PlusZero);
inline std::string format_rfc3339(std::chrono::system_clock::time_point tp,
                                  Rfc3339Fraction fraction = Rfc3339Fraction::Auto,
                                  Rfc3339Offset offset = Rfc3339Offset::PlusZero) {
    auto r = format_rfc3339(to_unix_time(tp), fraction, offset);
    return r ? std::move(*r) : std::string{};
}

// "YYYY-MM-DD" then "T", "t" or a blank, "hh:mm:ss", an optional fraction of 1 to 9 digits, then
// "Z", "z" or "+hh:mm" / "-hh:mm". A leap second (60) is taken as 59.
Result<UnixTime> parse_rfc3339(std::string_view text);

}  // namespace zorv::platform
