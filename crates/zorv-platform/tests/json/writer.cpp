/*
 * Tests the JSON writers. write_double and write_string append one scalar's text. write_compact
 * keeps members in insertion order, write_sorted orders every object's names by bytes, and
 * write_pretty indents by two spaces. A streaming overload of write_sorted hands out pieces
 * through a callback. Several cases parse the output again to check that it reads back as the same
 * value.
 */
#include <zorv/platform/json.hpp>

#include <gtest/gtest.h>

#include <limits>

using namespace zorv::platform;

namespace {

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
    struct Case {
        double d;
        std::string_view text;
    };
    // Plain decimals are used from 1e-5 up to just below 1e16, and exponent form outside that
    // range, with no plus sign or padding. Integral values get ".0" so they read back as doubles,
    // and NaN and infinity become null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.25, "0.25"},
        {0.0123, "0.0123"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e30, "1e30"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        json::write_double(c.d, out);
        EXPECT_EQ(out, c.text);
        if (std::isfinite(c.d)) {
            auto back = json::parse(out);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->as_double(), c.d);
        }
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string_view raw;
        std::string_view written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"é😀\u2028", "\"é😀\u2028\""},
        {"a\xff" "b\xe2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},  // invalid UTF-8 never reaches the output
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        json::write_string(c.raw, out);
        EXPECT_EQ(out, c.written);
    }
}

constexpr std::string_view kDocument =
    R"({"z":1,"a":{"y":[1,2.5,{"b":null,"a":true}],"x":"s"},"m":[],"e":{},"B":-7,"é":18446744073709551615})";

TEST(JsonWriter, CompactKeepsInsertionOrder) {
    auto v = json::parse(kDocument);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write_compact(*v), kDocument);
}

// Sorting by bytes puts "B" before "a" and "é" after every ASCII name, at every depth; arrays keep
// their order.
TEST(JsonWriter, SortedOrdersEveryObjectByBytes) {
    auto v = json::parse(kDocument);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write_sorted(*v),
              R"({"B":-7,"a":{"x":"s","y":[1,2.5,{"a":true,"b":null}]},"e":{},"m":[],"z":1,"é":18446744073709551615})");
}

TEST(JsonWriter, PrettyWithTwoSpaces) {
    auto v = json::parse(kDocument);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write_pretty(*v), R"({
  "z": 1,
  "a": {
    "y": [
      1,
      2.5,
      {
        "b": null,
        "a": true
      }
    ],
    "x": "s"
  },
  "m": [],
  "e": {},
  "B": -7,
  "é": 18446744073709551615
})");
    EXPECT_EQ(json::write_pretty(json::value(3)), "3");
    EXPECT_EQ(json::write_pretty(json::array{}), "[]");
}

TEST(JsonWriter, ScalarsAndAppending) {
    std::string out = "x=";
    // This overload appends to out instead of replacing it.
    json::write_compact(json::value(1.0), out);
    EXPECT_EQ(out, "x=1.0");
    EXPECT_EQ(json::write_compact(json::value(nullptr)), "null");
    EXPECT_EQ(json::write_compact(json::value(false)), "false");
    EXPECT_EQ(json::write_compact(json::value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

}  // namespace

namespace {

// Written in pieces, a value reads as written whole; short values are handed over in one go.
TEST(JsonWriter, SortedInPiecesJoinsToTheWholeText) {
    // The text grows to about 300000 bytes of repeated escapes, control characters and non-ASCII,
    // so piece edges can fall inside any of them. The last value ends in a cut UTF-8 sequence.
    std::string long_text;
    for (int i = 0; long_text.size() < 300000; ++i) long_text += "line " + std::to_string(i) + " \"q\" \\ é\t\x01\n";
    const json::value values[] = {
        json::object{{"b", 1}, {"a", "short"}},
        json::object{{"z", long_text}, {"a", json::array{long_text, "x", long_text.substr(0, 5000)}}, {"\xff", "bad"}},
        json::value(long_text + "\xc3"),
    };
    for (const auto& v : values) {
        const std::string whole = json::write_sorted(v);
        for (std::size_t piece : {1u, 4096u, 65536u, 1u << 20}) {
            SCOPED_TRACE(std::to_string(piece) + " byte pieces of " + std::to_string(whole.size()));
            // The "[" already in out must come first. It leads the first part, and whatever is
            // left under one piece stays in out, so the parts plus out rebuild "[" followed by the
            // whole text.
            std::string joined, out = "[";
            std::vector<std::size_t> sizes;
            json::write_sorted(v, out, piece, [&](const std::string& part) {
                sizes.push_back(part.size());
                joined += part;
            });
            joined += out;
            EXPECT_EQ(joined, "[" + whole);
            // Each part handed over holds at least piece bytes, and a text shorter than one piece
            // goes out in no part at all.
            for (std::size_t size : sizes) EXPECT_GE(size, piece);
            if (whole.size() < piece) {
                EXPECT_TRUE(sizes.empty());
            }
        }
    }
}

}  // namespace
