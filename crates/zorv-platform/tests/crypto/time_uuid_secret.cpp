/*
 * Tests the Rfc3339 time text, UUIDs and secret holders. A table of UnixTime values, each with
 * fraction and offset options, pins the exact formatted text, and the exactly formatted rows must
 * also parse back to the same instant; separate cases cover the years that can be formatted, the
 * accepted input forms and the rejected ones. UUID tests generate random version-4 identifiers,
 * check their shape, uniqueness and parse round trip, and check the strictness of the parser.
 * Secret tests check at compile time that the holders cannot be streamed, then check moves,
 * copies, comparison and wiping of spare capacity.
 */
#include <zorv/platform/secret.hpp>
#include <zorv/platform/time.hpp>
#include <zorv/platform/uuid.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace zorv::platform;

struct FormatCase {
    UnixTime t;
    Rfc3339Fraction fraction;
    Rfc3339Offset offset;
    std::string_view expected;
};
// Auto prints the fraction in groups of three digits and drops the trailing zero groups (123000000
// ns gives .123, 123456000 gives .123456, and 0 gives no fraction). Millis, Micros and Nanos print
// a fixed width and truncate, so 5 ns shows as .000000 under Micros. None drops 789999999 ns
// without rounding the seconds up. Negative seconds count back before the epoch.
const FormatCase kFormat[] = {
    {{0, 0}, Rfc3339Fraction::Auto, Rfc3339Offset::PlusZero, "1970-01-01T00:00:00+00:00"},
    {{1700000000, 0}, Rfc3339Fraction::Auto, Rfc3339Offset::Z, "2023-11-14T22:13:20Z"},
    {{1740830405, 123456700}, Rfc3339Fraction::Auto, Rfc3339Offset::PlusZero, "2025-03-01T12:00:05.123456700+00:00"},
    {{1740830405, 123000000}, Rfc3339Fraction::Auto, Rfc3339Offset::PlusZero, "2025-03-01T12:00:05.123+00:00"},
    {{1740830405, 123456000}, Rfc3339Fraction::Auto, Rfc3339Offset::PlusZero, "2025-03-01T12:00:05.123456+00:00"},
    {{1738326896, 789000000}, Rfc3339Fraction::Millis, Rfc3339Offset::Z, "2025-01-31T12:34:56.789Z"},
    {{1738326896, 0}, Rfc3339Fraction::Millis, Rfc3339Offset::Z, "2025-01-31T12:34:56.000Z"},
    {{1738326896, 789999999}, Rfc3339Fraction::None, Rfc3339Offset::Z, "2025-01-31T12:34:56Z"},
    {{1738326896, 5}, Rfc3339Fraction::Micros, Rfc3339Offset::Z, "2025-01-31T12:34:56.000000Z"},
    {{1738326896, 5}, Rfc3339Fraction::Nanos, Rfc3339Offset::Z, "2025-01-31T12:34:56.000000005Z"},
    {{-86401, 0}, Rfc3339Fraction::Auto, Rfc3339Offset::PlusZero, "1969-12-30T23:59:59+00:00"},
    {{951782400, 0}, Rfc3339Fraction::Auto, Rfc3339Offset::Z, "2000-02-29T00:00:00Z"},
    {{253402300799, 0}, Rfc3339Fraction::Auto, Rfc3339Offset::Z, "9999-12-31T23:59:59Z"},
};

TEST(Rfc3339, FormatTable) {
    for (const auto& c : kFormat) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_rfc3339(c.t, c.fraction, c.offset).value(), c.expected);
        // Everything formatted parses back to the instant (to the precision written).
        if (c.fraction == Rfc3339Fraction::Auto || c.fraction == Rfc3339Fraction::Nanos) {
            EXPECT_EQ(parse_rfc3339(c.expected).value(), c.t);
        }
    }
    // The first value is one second past the last row of the table, the second is the lower limit,
    // and the int64 extremes also return no value rather than overflowing in the calendar
    // arithmetic.
    EXPECT_FALSE(format_rfc3339(UnixTime{253402300800, 0}).has_value());
    EXPECT_FALSE(format_rfc3339(UnixTime{-62167219201, 0}).has_value());
    EXPECT_FALSE(format_rfc3339(UnixTime{INT64_MAX, 0}).has_value());
    EXPECT_FALSE(format_rfc3339(UnixTime{INT64_MIN, 0}).has_value());
}

TEST(Rfc3339, ParseForms) {
    // Lower-case 't' and 'z' are accepted as the separator and the UTC marker.
    EXPECT_EQ(parse_rfc3339("2023-11-14t22:13:20z").value(), (UnixTime{1700000000, 0}));
    // A space may replace 'T', and a +01:00 offset is subtracted, so 23:13:20 at +01:00 is the
    // same instant as 22:13:20Z.
    EXPECT_EQ(parse_rfc3339("2023-11-14 23:13:20+01:00").value(), (UnixTime{1700000000, 0}));
    // The -00:30 offset adds half an hour, and ".5" means 500000000 ns.
    EXPECT_EQ(parse_rfc3339("2023-11-14T21:43:20.5-00:30").value(), (UnixTime{1700000000, 500000000}));
    // Rejected: a date without a time, no offset, a day that does not exist in that year, hour 24,
    // a '.' with no digits, ten fraction digits, an offset without a colon, trailing text, and a
    // two-digit year.
    for (auto s : {"2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
                   "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20+0100",
                   "2023-11-14T22:13:20Z ", "23-11-14T22:13:20Z"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(parse_rfc3339(s).has_value());
    }
}

TEST(Uuid, V4FormAndRoundTrip) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = new_uuid_v4();
        // 36 characters: 32 hex digits in groups of 8-4-4-4-12 and four hyphens.
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the version digit and index 19 the variant digit, which must be one of 8, 9,
        // a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
        for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        EXPECT_EQ(Uuid::parse(text).value().to_string(), text);
        seen.insert(text);
    }
    // All 100 random identifiers are distinct.
    EXPECT_EQ(seen.size(), 100u);
    // Parsing accepts upper-case digits, and to_string always prints lower case.
    EXPECT_EQ(Uuid::parse("5B7F8D0E-8C1B-4A34-9D2F-0C6F0F7E2A11").value().to_string(),
              "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11");
    // Rejected: no hyphens, one digit short, a wrong separator, and a non-hex digit.
    for (auto s : {"5b7f8d0e8c1b4a349d2f0c6f0f7e2a11", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a1",
                   "5b7f8d0e-8c1b-4a34-9d2f_0c6f0f7e2a11", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a1g"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(Uuid::parse(s).has_value());
    }
}

template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

TEST(Secret, HoldsComparesAndCannotBeStreamed) {
    static_assert(!Streamable<SecretString>);
    static_assert(!Streamable<SecretBytes>);
    std::string source = "short";
    SecretString s(std::move(source));
    EXPECT_EQ(s.expose(), "short");
    SecretString moved(std::move(s));
    // The moved-from holder is left empty.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.expose(), "short");
    // Equality compares the held content.
    EXPECT_TRUE(moved == SecretString(std::string_view("short")));
    EXPECT_FALSE(moved == SecretString(std::string_view("shorT")));
    SecretString copy;
    // Copy assignment gives the target its own equal content.
    copy = moved;
    EXPECT_EQ(copy.expose(), "short");
    copy.clear();
    EXPECT_TRUE(copy.empty());
}

TEST(Secret, WipeZeroesTheWholeBuffer) {
    std::string s(40, 'k');
    // The pointer is taken before the resize; shrinking the string keeps the same buffer, so data
    // still points into it afterwards.
    const char* data = s.data();
    s.resize(3);
    // wipe zeroes the whole allocated buffer, including the 37 bytes beyond the current size of 3,
    // and leaves the string empty.
    wipe(s);
    EXPECT_TRUE(s.empty());
    // The heap buffer stays with the string after clear(); every byte of it is zero now.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(data[i], '\0');
}
