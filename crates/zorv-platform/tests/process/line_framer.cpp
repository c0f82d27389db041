#include <zorv/platform/line_framer.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace zorv::platform;

namespace {

LineRules rules(std::size_t max, bool utf8 = false, bool end = false) {
    LineRules r;
    r.max_line = max;
    r.require_utf8 = utf8;
    r.errors_end_stream = end;
    return r;
}

// Every line, then "!long" or "!utf8" for an error, up to the end of the stream (at most 20).
std::vector<std::string> split(const std::vector<std::string>& chunks, const LineRules& r) {
    LineFramer f(r);
    std::vector<std::string> got;
    auto take = [&](const std::expected<std::string, LineError>& item) {
        if (item) got.push_back(*item);
        else got.push_back(item.error().kind == LineErrorKind::TooLong ? "!long" : "!utf8");
    };
    for (const auto& chunk : chunks) {
        f.feed(chunk);
        while (got.size() < 20) {
            auto item = f.next();
            if (!item) break;
            take(*item);
        }
    }
    while (got.size() < 20) {
        auto item = f.finish();
        if (!item) break;
        take(*item);
    }
    return got;
}

}  // namespace

TEST(LineFramer, SplitsAndBoundsLinesUnderItsRules) {
    struct Case {
        std::vector<std::string> chunks;
        LineRules rules;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"a\nb\n"}, rules(10), {"a", "b"}},
        {{"ab", "c\r\n", "d"}, rules(10), {"abc", "d"}},
        {{"\n\n", "\r\n"}, rules(5), {"", "", ""}},
        {{"a\r\rb\r\n"}, rules(10), {"a\r\rb"}},
        // The limit counts a "\r" before the "\n"; it strikes as soon as max+1 bytes hold no "\n".
        {{"12345\n"}, rules(5), {"12345"}},
        {{"1234\r\n"}, rules(5), {"1234"}},
        {{"12345\r\n"}, rules(5), {"!long"}},
        {{"123456\nok\n"}, rules(5), {"!long", "ok"}},
        {{"1234", "56"}, rules(5), {"!long"}},
        {{"1234", "56", "78", "\nok"}, rules(5), {"!long", "ok"}},
        // The end of the stream: a last line without "\n" counts, a lone "\r" does not.
        {{"a\nlast\r"}, rules(10), {"a", "last"}},
        {{"a\n\r"}, rules(10), {"a"}},
        {{"a\n\r\r"}, rules(10), {"a", "\r"}},
        // UTF-8 when asked for, last line included.
        {{"\xc3\xa9\n\xc3(\nok\n\xff"}, rules(10, true), {"\xc3\xa9", "!utf8", "ok", "!utf8"}},
        {{"\xff\n"}, rules(10), {"\xff"}},
        // An error that ends the stream is repeated by every later read.
        {{"ok\n123456\nnext\n"}, rules(5, false, true), {"ok", "!long", "!long", "!long"}},
        {{"\xff\nnext\n"}, rules(5, true, true), {"!utf8", "!utf8", "!utf8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks[0]);
        auto got = split(c.chunks, c.rules);
        // A repeated error runs to the cap: compare its first lines only.
        if (c.rules.errors_end_stream) got.resize(std::min(got.size(), c.expected.size()));
        EXPECT_EQ(got, c.expected);
    }
}

using Item = std::optional<std::expected<std::string, LineError>>;

TEST(LineFramer, ReadsInPlaceAndHandsBackWhatIsNotALineYet) {
    LineFramer f(rules(100));
    auto room = f.prepare(3);
    ASSERT_GE(room.size(), 3u);
    std::copy_n("a\nbc", 4, room.data());
    f.commit(4);
    EXPECT_EQ(f.next(), Item("a"));
    EXPECT_FALSE(f.next());
    EXPECT_EQ(f.buffered(), 2u);
    EXPECT_EQ(f.take_buffered(1), "b");
    EXPECT_EQ(f.take_buffered(), "c");
    EXPECT_EQ(f.buffered(), 0u);
    f.feed("d\n");
    EXPECT_EQ(f.next(), Item("d"));
}

// One 2 MiB chunk of 262,144 short lines gives every one of them (how long that takes is measured
// by the pipe benchmark).
TEST(LineFramer, OneChunkOfManyShortLinesGivesEveryLine) {
    std::string many;
    for (int i = 0; i < 262144; ++i) many += "a line\r\n";
    LineFramer f(rules(1000));
    f.feed(many);
    std::size_t lines = 0;
    while (auto l = f.next()) lines += l->has_value() && **l == "a line";
    EXPECT_EQ(lines, 262144u);
    EXPECT_EQ(f.buffered(), 0u);
}
