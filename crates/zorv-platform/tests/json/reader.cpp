/*
 * Tests the JSON text reader and two helpers beside it. Each case feeds text to json::parse,
 * sometimes with ReadOptions, and then checks one of two things: the parsed value, usually by
 * writing it back with write_compact or write_sorted, or the exact error message with its line and
 * column. Refusals cover duplicate names, truncation, trailing text, bad numbers, bad UTF-8 and
 * depth. The lenient options relax duplicate names and broken string text, one at a time.
 * top_level_member_text and find are checked on their own.
 */
#include <zorv/platform/json.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <string>

using namespace zorv::platform;

namespace {

struct RefusedCase {
    std::string_view input;
    std::string_view error;
};

const RefusedCase kRefused[] = {
    {R"({"a":1,"a":2})", "duplicate object member name: a at line 1 column 10"},
    {R"({"x":[{"b":{"c":1,"d":[],"c":2}}]})", "duplicate object member name: c at line 1 column 28"},
    {R"({"a":1,"\u0061":2})", "duplicate object member name: a at line 1 column 15"},
    {"{\n  \"id\": 1,\n  \"id\": 2\n}", "duplicate object member name: id at line 3 column 6"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  \n ", "EOF while parsing a value at line 2 column 1"},
    {"[1,2", "EOF while parsing a value at line 1 column 4"},
    {"{} x", "trailing characters at line 1 column 4"},
    {"{}{}", "trailing characters at line 1 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{\n  \"a\": tru\n}", "syntax error at line 2 column 8"},
    {"[1,]", "syntax error at line 1 column 4"},
    {"[1] // c", "trailing characters at line 1 column 5"},
    {"NaN", "syntax error at line 1 column 1"},
    {"1e400", "non-finite float at line 1 column 5"},
    {"[-1e400]", "non-finite float at line 1 column 8"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"{\"k\":\"ab\xc3\"}", "invalid unicode code point at line 1 column 9"},
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
};

TEST(JsonReader, RefusesWithPosition) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.input);
        auto r = json::parse(c.input);
        // The streamed value shows what was wrongly accepted when the assertion fails.
        ASSERT_FALSE(r.has_value()) << json::write_compact(*r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(JsonReader, SameNameInDifferentObjectsIsFine) {
    auto r = json::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"A":0})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->at("b").at(1).at("a").as_int64(), 2);
}

// last_wins_members lifts the duplicate rule only for the direct members of the named top-level
// object. The later value replaces the earlier one but keeps the first one's position, so "a"
// still comes before "b".
TEST(JsonReader, LastWinsOnlyInTheNamedTopLevelMembers) {
    json::ReadOptions opts;
    opts.last_wins_members = {"notes"};
    auto kept = json::parse(R"({"notes":{"a":"1","b":"2","a":"3"},"x":1})", opts);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(json::write_compact(*kept), R"({"notes":{"a":"3","b":"2"},"x":1})");

    const std::string_view refused[] = {
        R"({"notes":{"a":{"c":1,"c":2}}})",     // an object inside the named one
        R"({"x":{"notes":{"a":1,"a":2}}})",     // the name deeper down
        R"({"notes":[{"a":1,"a":2}]})",         // an array under the name
        R"({"other":{"a":1,"a":2}})",
        R"({"notes":{},"notes":{}})",           // the top-level object itself
    };
    for (auto text : refused) {
        SCOPED_TRACE(text);
        auto r = json::parse(text, opts);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with("duplicate object member name: ")) << r.error().message;
    }
}

// duplicates_last_wins applies at every depth. A replaced value is dropped whole, so the first "c"
// array, with its own duplicate "d", is replaced by "x".
TEST(JsonReader, LastWinsEverywhereWhenAsked) {
    json::ReadOptions opts;
    opts.duplicates_last_wins = true;
    auto r = json::parse(R"({"a":1,"b":{"c":[{"d":1,"d":2}],"c":"x"},"a":3})", opts);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(json::write_sorted(*r), R"({"a":3,"b":{"c":"x"}})");
}

TEST(JsonReader, DepthLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 nested arrays read. The 128th opening bracket, at column 128, goes past the default
    // limit.
    EXPECT_TRUE(json::parse(nested(127)).has_value());
    auto refused = json::parse(nested(128));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded at line 1 column 128");
    // Objects count as levels too, and the limit is configurable.
    EXPECT_FALSE(json::parse(R"({"a":{"b":[1]}})", {.max_depth = 2}).has_value());
    EXPECT_TRUE(json::parse(R"({"a":{"b":[1]}})", {.max_depth = 3}).has_value());
}

TEST(JsonReader, KeepsIntegerAndFloatApart) {
    struct Case {
        std::string_view input;
        json::kind kind;
    };
    // An integer literal stays int64 when it fits, moves to uint64 from 2^63 up to 2^64-1, and
    // becomes a double above that. Any fraction or exponent makes a double, even in "1.0" or
    // "-0.0".
    const Case cases[] = {
        {"0", json::kind::int64},
        {"-12", json::kind::int64},
        {"9223372036854775807", json::kind::int64},
        {"-9223372036854775808", json::kind::int64},
        {"9223372036854775808", json::kind::uint64},
        {"18446744073709551615", json::kind::uint64},
        {"18446744073709551616", json::kind::double_},
        {"1.0", json::kind::double_},
        {"1e2", json::kind::double_},
        {"-0.0", json::kind::double_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = json::parse(c.input);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->kind(), c.kind);
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_uint64(), 18446744073709551615ULL);
    // Underflow reads as zero, while overflow, as in "1e400", is refused.
    EXPECT_EQ(json::parse("1e-400")->as_double(), 0.0);
}

TEST(JsonReader, DoublesAreReadExactly) {
    // The fixed seed gives the same 20000 bit patterns on every run. Non-finite patterns are
    // skipped because the reader refuses them.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        char buf[40];
        auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
        std::string text(buf, end);
        // Without ".0" an integral text such as "5" would read as an integer kind, so the value
        // would not be checked as a double.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        auto r = json::parse(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
        ASSERT_EQ(r->as_double(), d) << text;
    }
}

TEST(JsonReader, StringsAndEscapes) {
    // The surrogate pair escape joins into one four-byte UTF-8 character. The short escapes, "\/"
    // included, decode to single bytes, and raw UTF-8 passes through unchanged.
    auto r = json::parse(R"(["\ud83d\ude00","\n\t\"\\\/","é"])");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->at(0).as_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(r->at(1).as_string(), "\n\t\"\\/");
    EXPECT_EQ(r->at(2).as_string(), "é");
    EXPECT_FALSE(json::parse(R"("\ud800")").has_value());  // lone surrogate
    EXPECT_FALSE(json::parse(R"("\x")").has_value());
}

TEST(JsonReader, BrokenTextInStringsReadsAsReplacementWhenAsked) {
    // With replace_invalid_text only broken text inside a string is repaired. A lone surrogate
    // escape, high or low, becomes one replacement character, and so does each bad UTF-8 subpart:
    // a cut three-byte sequence gives one, while a sequence above U+10FFFF gives four. Everything
    // else stays refused: an unterminated string, a bad byte after a backslash or outside a
    // string, a control character, an unknown escape.
    json::ReadOptions lenient;
    lenient.replace_invalid_text = true;
    struct Case {
        std::string_view input;
        std::string_view read;  // compact, "" when refused all the same
    };
    const Case cases[] = {
        {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
        {R"({"\udfff":"\uDBFF"})", "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}"},
        {R"("\ud800\ud83d\ude00\udc00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
        {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
        {R"("\ud800)", ""},                                          // the string never ends
        {R"("\\ud800\"\ud800")", "\"\\\\ud800\\\"\xEF\xBF\xBD\""},  // escaped backslash and quote
        {"\"\xff\xfe\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\"\xe2\x82\"", "\"\xEF\xBF\xBD\""},                     // a cut sequence, one subpart
        {"\"\xf4\x90\x80\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\"\\\xff\"", ""},                                         // a backslash before it: an invalid escape
        {"[1,\xff]", ""},                                           // outside a string
        {"\"\xff\x01\"", ""},                                       // control characters stay refused
        {R"("\x")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = json::parse(c.input, lenient);
        if (c.read.empty()) {
            EXPECT_FALSE(r.has_value()) << json::write_compact(*r);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(json::write_compact(*r), c.read);
        // Every text the lenient reader accepts here must be one the default reader refuses.
        EXPECT_FALSE(json::parse(c.input).has_value());  // the default reader refuses them
    }
}

TEST(JsonMemberText, FindsTheTopLevelMemberInTextThatMayNotBeJson) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> id;
    };
    // top_level_member_text returns the raw text of the named member of the top-level object, and
    // only when its value is a scalar, null included. Names match after escapes are decoded, and
    // the last of several duplicates decides. Text cut short or broken after the member does not
    // hide it. A member behind an unbalanced value, a nested one, a partial name match or a
    // missing value gives nullopt.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{}})", "7"},
        {R"( { "id" : "a,}\"b" , "x":1})", R"("a,}\"b")"},
        {R"({"result":{"id":1,"x":[{"id":2}]},"id":-3.5e2})", "-3.5e2"},
        {R"({"id":1,"id":2})", "2"},
        {R"({"\u0069d":18446744073709551616})", "18446744073709551616"},
        {R"({"id":5,"result":{"text":"\ud800)", "5"},              // cut short after the member
        {R"({"id":5,"result":[[[[[[[[[[)", "5"},
        {"{\"id\":5,\"result\":\"\xff\"}", "5"},
        {R"({"id":null})", "null"},
        {R"({"id":{"n":1}})", std::nullopt},                        // not a scalar
        {R"({"id":1,"id":[1]})", std::nullopt},
        {R"({"result":[1,2,"x"}],"id":9})", std::nullopt},          // lost in an unbalanced value
        {R"({"result":{"id":1}})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {R"({"id":})", std::nullopt},
        {R"({"idx":1,"i":2})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::top_level_member_text(c.text, "id"), c.id);
    }
}

TEST(JsonReader, SurroundingWhitespaceOnly) {
    // Only space, tab, CR and LF count as whitespace around the value; a form feed before it is
    // refused.
    EXPECT_TRUE(json::parse(" \t\r\n{}\r\n \t").has_value());
    EXPECT_FALSE(json::parse("\f{}").has_value());
    EXPECT_FALSE(json::parse("\xc2\xa0{}").has_value());  // NO-BREAK SPACE is not JSON whitespace
}

TEST(JsonAccess, FindSkipsNull) {
    auto v = json::parse(R"({"s":"x","n":null})");
    ASSERT_TRUE(v.has_value());
    const auto& o = v->as_object();
    // find treats a member whose value is null like an absent one and returns nullptr for both.
    EXPECT_EQ(json::find(o, "n"), nullptr);
    EXPECT_EQ(json::find(o, "missing"), nullptr);
    EXPECT_NE(json::find(o, "s"), nullptr);
}

}  // namespace
