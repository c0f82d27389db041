/*
 * Table-driven tests for the UTF-8 and Unicode helpers: validation with the offset of the first
 * bad byte, lossy repair and code point counts, truncation by bytes and by code points,
 * White_Space, control and format membership, trimming, encoding, quoted debug output and
 * ASCII-only case folding. Each table row pairs input bytes with the expected result, and
 * SCOPED_TRACE prints the input or limit so a failing row can be found.
 */
#include <zorv/platform/unicode.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;

namespace {

// first_invalid_utf8 gives the offset where the first ill-formed sequence starts, and
// is_valid_utf8 must agree with it. "ok\xED\xA0\x80" gives 2, the offset of the lead byte, not of
// the bad second byte; "abcdefghij\xE2\x82" gives 10 because the sequence is cut off by the end.
// The NUL row shows the length comes from the string_view and that NUL is valid.
TEST(Utf8, Validation) {
    struct Case {
        std::string_view bytes;
        std::optional<std::size_t> first_invalid;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii text, longer than eight bytes", std::nullopt},
        {"é€😀\xF4\x8F\xBF\xBF", std::nullopt},  // 2, 3, 4 bytes and U+10FFFF
        {"abc\x80", 3},                          // lone continuation
        {"\xC0\xAF", 0},                         // overlong
        {"\xE0\x80\xAF", 0},                     // overlong, three bytes
        {"ok\xED\xA0\x80", 2},                   // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},                 // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"abcdefghij\xE2\x82", 10},              // truncated at the end
        {std::string_view("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(unicode::first_invalid_utf8(c.bytes), c.first_invalid);
        EXPECT_EQ(unicode::is_valid_utf8(c.bytes), !c.first_invalid.has_value());
    }
}

// Worked through the long row: a, then F1 80 80 cut off by E1 (one U+FFFD), E1 80 cut off by C2
// (one), C2 cut off by b (one), b, lone 80 (one), c, 80 and BF each alone (two), d. That is 10
// code points, and count_code_points counts each replacement as one. "\xE2\x82" "a" gives only one
// U+FFFD because E2 82 is a valid prefix that is merely cut short.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        std::string_view repaired;
        std::size_t code_points;
    };
    // The examples of the Unicode Standard's "U+FFFD substitution of maximal subparts".
    const Case cases[] = {
        {"a\x80" "b", "a\uFFFD" "b", 3},
        {"\xE2\x82", "\uFFFD", 1},                          // one truncated sequence, one replacement
        {"\xE2\x82" "a", "\uFFFD" "a", 2},
        {"\xF0\x9F\x98", "\uFFFD", 1},
        {"\xC0\xAF", "\uFFFD\uFFFD", 2},                    // C0 can start nothing
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 3},          // ED A0: the second byte is already out of range
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d", 10},
        {"é€😀", "é€😀", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(unicode::to_utf8_lossy(c.bytes), c.repaired);
        EXPECT_EQ(unicode::count_code_points(c.bytes), c.code_points);
    }
}

// truncate_bytes keeps the longest prefix of whole code points within the byte limit;
// truncate_code_points keeps the first limit code points. With limit 5: a and é take 3 bytes, and
// € would make 6, so "aé"; five code points is the whole text. With limit 2: é would need 3 bytes,
// so "a" by bytes but "aé" by code points.
TEST(Utf8, TruncationKeepsCodePointsWhole) {
    const std::string_view text = "aé€😀b";  // 1 + 2 + 3 + 4 + 1 bytes
    struct Case {
        std::size_t limit;
        std::string_view by_bytes;
        std::string_view by_code_points;
    };
    const Case cases[] = {
        {0, "", ""},
        {1, "a", "a"},
        {2, "a", "aé"},
        {3, "aé", "aé€"},
        {5, "aé", "aé€😀b"},
        {6, "aé€", "aé€😀b"},
        {9, "aé€", "aé€😀b"},
        {10, "aé€😀", "aé€😀b"},
        {11, "aé€😀b", "aé€😀b"},
        {100, "aé€😀b", "aé€😀b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(unicode::truncate_bytes(text, c.limit), c.by_bytes);
        EXPECT_EQ(unicode::truncate_code_points(text, c.limit), c.by_code_points);
    }
    // An invalid byte counts as one code point and is never split from nothing.
    EXPECT_EQ(unicode::truncate_code_points("\xFF\xFFz", 2), "\xFF\xFF");
}

// A code point may be in two sets at once, as tab and U+0085 are white space and controls. Rows
// sit on both sides of range edges: 0x605 is format but 0x606 is not, 0x2060 is but 0x2065 is not,
// and 0xE0001 and 0xE007F are but 0xE0002 is not.
TEST(Unicode, CharacterSets) {
    struct Case {
        char32_t cp;
        bool white_space;
        bool control;
        bool format;
    };
    const Case cases[] = {
        {U'a', false, false, false},      {U' ', true, false, false},       {U'\t', true, true, false},
        {0x0B, true, true, false},        {0x0D, true, true, false},        {0x0E, false, true, false},
        {0x1C, false, true, false},       {0x7F, false, true, false},       {0x85, true, true, false},
        {0x9F, false, true, false},       {0xA0, true, false, false},       {0xAD, false, false, true},
        {0x600, false, false, true},      {0x605, false, false, true},      {0x606, false, false, false},
        {0x61C, false, false, true},      {0x890, false, false, true},      {0x180E, false, false, true},
        {0x1680, true, false, false},     {0x2000, true, false, false},     {0x200A, true, false, false},
        {0x200B, false, false, true},     {0x200F, false, false, true},     {0x2010, false, false, false},
        {0x2028, true, false, false},     {0x202A, false, false, true},     {0x202F, true, false, false},
        {0x205F, true, false, false},     {0x2060, false, false, true},     {0x2065, false, false, false},
        {0x206F, false, false, true},     {0x3000, true, false, false},     {0xFEFF, false, false, true},
        {0xFFFA, false, false, true},     {0xFFFD, false, false, false},    {0x110BD, false, false, true},
        {0x1343F, false, false, true},    {0x1D17A, false, false, true},    {0xE0001, false, false, true},
        {0xE0002, false, false, false},   {0xE007F, false, false, true},    {0x10FFFF, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(unicode::is_white_space(c.cp), c.white_space);
        EXPECT_EQ(unicode::is_control(c.cp), c.control);
        EXPECT_EQ(unicode::is_format(c.cp), c.format);
    }
}

// Trimming decodes UTF-8 from each end, so multibyte White_Space such as U+3000, U+00A0 and U+2028
// is removed; trim_start and trim_end each trim one side only, as the last two checks show.
TEST(Unicode, TrimByWhiteSpace) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  x  ", "x"},
        {"\u3000\u00A0x y\u2028\u0085", "x y"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // ZERO WIDTH SPACE is Cf, not White_Space
        {"x\xFF ", "x\xFF"},                 // an invalid byte stops trimming
        {"\xA0x", "\xA0x"},                  // a stray continuation byte is not U+00A0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(unicode::trim(c.text), c.trimmed);
    }
    EXPECT_EQ(unicode::trim_start("\u2003 a "), "a ");
    EXPECT_EQ(unicode::trim_end(" a \u2003"), " a");
}

// U+D800 is a surrogate and 0x110000 lies above the code space; neither can be encoded, so each
// comes out as U+FFFD and the output stays valid UTF-8.
TEST(Utf8, AppendEncodes) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
        unicode::append_utf8(out, cp);
    }
    EXPECT_EQ(out, "Aé€😀\uFFFD\uFFFD");
}

TEST(DebugQuoted, EscapesWhatCannotBeSeenAndKeepsTheRest) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"two words", R"("two words")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {R"(\")", R"("\\\"")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"t\tn\nr\r", R"("t\tn\nr\r")"},
        // Other C0 controls, DEL and C1 controls.
        {"\x01\x07\x0b\x0c\x1b\x1f", R"("\u{1}\u{7}\u{b}\u{c}\u{1b}\u{1f}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"nel\xc2\x85", R"("nel\u{85}")"},
        // Format characters, and white space other than the space.
        {"zwj\u200d bom\ufeff soft\u00ad", R"("zwj\u{200d} bom\u{feff} soft\u{ad}")"},
        {"nbsp\u00a0 ls\u2028 ideo\u3000", R"("nbsp\u{a0} ls\u{2028} ideo\u{3000}")"},
        {"tag\U000E0041", R"("tag\u{e0041}")"},
        // Printable non-ASCII stays as it is.
        {"\u00e9t\u00e9 \u20ac \U0001F600", "\"\u00e9t\u00e9 \u20ac \U0001F600\""},
        // Ill-formed UTF-8: each maximal invalid subpart becomes one U+FFFD.
        {"a\xff" "b", "\"a\uFFFDb\""},
        {"cut\xe2\x82", "\"cut\uFFFD\""},
        {"overlong\xc0\xaf", "\"overlong\uFFFD\uFFFD\""},
        {"surrogate\xed\xa0\x80", "\"surrogate\uFFFD\uFFFD\uFFFD\""},
        {"\xe2\x82\"", "\"\uFFFD\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string shown = unicode::debug_quoted(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(unicode::is_valid_utf8(shown));
    }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    // Bytes of other letters (É, the Kelvin sign) and of punctuation next to A-Z stay as they are.
    EXPECT_EQ(unicode::ascii_lower("AbZ@[`{\xC3\x89\xE2\x84\xAA"), "abz@[`{\xC3\x89\xE2\x84\xAA");
    // '@' and '`' differ only by 0x20, as do the second bytes of É and é, the bit that separates
    // A-Z from a-z; both pairs stay unequal, so only ASCII letters fold. "ab" against "abc" shows
    // that a prefix is not equal.
    EXPECT_TRUE(unicode::ascii_iequals("Content-TYPE", "content-type"));
    EXPECT_FALSE(unicode::ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(unicode::ascii_iequals("ab", "abc"));
    EXPECT_FALSE(unicode::ascii_iequals("@", "`"));
}

}  // namespace
