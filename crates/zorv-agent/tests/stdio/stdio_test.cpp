// Standard input cut into frames: bytes through a real pipe into the input thread and the reader.
#include <gtest/gtest.h>

#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <zorv/testing/pipe_feeder.hpp>

#include <unistd.h>

namespace zorv::agent {
namespace {

namespace asio = boost::asio;

// The frames read and, if reading stopped on a bad frame, its error text; an empty error means
// input ended normally.
struct Frames {
    std::vector<std::string> frames;
    std::string error;
};

// Feeds input through a real pipe from a writer thread and reads every frame with a reader whose
// per-line limit is max. Reading stops at end of input or at the first error.
Frames frames_of(const std::string& input, std::uint64_t max) {
    auto [fd, writer] = ::zorv::testing::feed_pipe(input);
    EXPECT_GE(fd, 0);
    platform::Runtime rt{1};
    FrameReader reader(start_input_reader(fd, max));
    Frames out = rt.block_on([&]() -> asio::awaitable<Frames> {
        Frames got;
        for (;;) {
            auto f = co_await reader.read_frame();
            // A failed read ends the loop with its error, so no frame after a bad one is ever
            // returned.
            if (!f) {
                got.error = f.error();
                break;
            }
            // A successful read with no frame marks end of input.
            if (!*f) break;
            got.frames.emplace_back(**f);
        }
        co_return got;
    });
    // The feeding thread is joined before the read end is closed.
    writer.join();
    ::close(fd);
    return out;
}

TEST(FrameReader, CutsFramesAndEndsOnTheFirstBadOne) {
    struct Case {
        std::string input;
        std::vector<std::string> frames;
        std::string error;
    };
    // With a 1024 limit, 1023 bytes plus LF is exactly 1024 and is accepted. The same with CRLF,
    // or 1024 bytes plus LF, is 1025 and fails, and the "next" frame after it is never read.
    const std::string exact = std::string(1023, 'a') + "\n";
    const std::string big = std::string(100000, 'b') + "\r\n";
    // A CR right before LF is stripped, but any other CR stays. So "\r\r\n" gives the frame "\r",
    // and "e\rf" is kept whole.
    const Case cases[] = {
        {"abc\nd\r\n\r\r\ne\rf\n", {"abc", "d", "\r", "e\rf"}, ""},
        // The maximum counts the frame's line feed (and a carriage return before it).
        {exact + "ok\n", {exact.substr(0, 1023), "ok"}, ""},
        {"ok\n" + std::string(1023, 'a') + "\r\nnext\n", {"ok"}, "io: line exceeds max (1024 bytes)"},
        {"ok\n" + std::string(1024, 'a') + "\n", {"ok"}, "io: line exceeds max (1024 bytes)"},
        {"ok\n\xc3(\nnext\n", {"ok"}, "io: frame contains invalid UTF-8"},
        {big + "x\n", {std::string(100000, 'b'), "x"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        // Inputs over 50000 bytes get a 200000 limit so that the 100000-byte line fits.
        const auto got = frames_of(c.input, c.input.size() > 50000 ? 200000 : 1024);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(FrameReader, UnterminatedTailIsDroppedWithALogRecord) {
    platform::log::CaptureSink sink;
    // The tail "bc\r" has no line feed. Its 3 bytes are dropped with an error record, yet the
    // stream still ends without an error.
    const auto got = frames_of("a\nbc\r", 1024);
    EXPECT_EQ(got.frames, std::vector<std::string>{"a"});
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "zorv_agent::wire", "io: unterminated frame at EOF (3 bytes dropped)"));
}

}  // namespace
}  // namespace zorv::agent
