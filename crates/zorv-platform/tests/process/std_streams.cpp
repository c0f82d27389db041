/*
 * Tests the standard-stream wrappers against real file descriptors that each test opens itself.
 * StdinLines is read inside a coroutine run by Runtime::block_on, from a regular file with a
 * 50-byte line bound and from /dev/null. StdoutWriter writes, both asynchronously and blocking, to
 * a temporary file, to /dev/null and to a pipe whose reader is already closed. Temporary files
 * come from temp_file and are unlinked once checked.
 */
#include <zorv/platform/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace zorv::platform;

namespace {
// mkstemp fills in the XXXXXX of this buffer in place, so returning the buffer gives the created
// file's path; a short write fails the test through EXPECT but still returns the path.
std::string temp_file(const std::string& content) {
    char name[] = "/tmp/zorv-std-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return name;
}
}  // namespace

TEST(StdinLines, ReadsARegularFileWithALengthBound) {
    // The 100-byte middle line exceeds the 50-byte bound, so one error entry is expected between
    // "first" and the last line, which counts although it has no "\n".
    const auto path = temp_file("first\n" + std::string(100, 'y') + "\nlast without newline");
    const int fd = ::open(path.c_str(), O_RDONLY);
    Runtime rt(2);
    auto got = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        StdinLines in(50, fd);
        std::vector<std::string> out;
        for (;;) {
            // Three outcomes: an error for one line, after which reading goes on; an empty
            // optional at end of stream, which ends the loop; or a line.
            auto l = co_await in.read_line();
            if (!l) {
                out.push_back("error: " + l.error().message);
                continue;
            }
            if (!*l) break;
            out.push_back(**l);
        }
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"first", "error: line exceeds 50 bytes", "last without newline"}));
    ::unlink(path.c_str());
}

TEST(StdinLines, DevNullEndsAtOnce) {
    const int fd = ::open("/dev/null", O_RDONLY);
    Runtime rt(1);
    auto l = rt.block_on([&]() -> asio::awaitable<LineResult> {
        StdinLines in(1024, fd);
        co_return co_await in.read_line();
    });
    // /dev/null reports end of file on the first read, so the first result is the empty optional,
    // not an empty line or an error.
    EXPECT_EQ(l, LineResult(std::nullopt));
}

TEST(StdoutWriter, WritesInOrderToAFileAndToDevNull) {
    const auto path = temp_file("");
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
        StdoutWriter out(fd);
        StdoutWriter null_out(null_fd);
        for (int i = 0; i < 100; ++i) {
            auto w = co_await out.write(std::to_string(i) + "\n");
            EXPECT_TRUE(w) << w.error().message;
        }
        EXPECT_TRUE(co_await null_out.write("discarded\n"));
        EXPECT_TRUE(out.write_blocking("end\n"));
    });
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line) && line != "end") EXPECT_EQ(line, std::to_string(n++));
    // Reading stops at "end", so n counts the numbered lines before it; 100 in order shows the
    // blocking write landed after every asynchronous one.
    EXPECT_EQ(n, 100);
    EXPECT_EQ(line, "end");
    ::unlink(path.c_str());
}

TEST(StdoutWriter, ClosedReaderMakesWritesFail) {
    // This must come before the write: writing to a pipe with no reader raises SIGPIPE, whose
    // default action ends the process, while the expected "Broken pipe" text is the error message
    // of EPIPE.
    ignore_sigpipe();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    StdoutWriter out(p[1]);
    auto r = out.write_blocking("x\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Broken pipe");
    EXPECT_FALSE(out.write_blocking("y\n"));
}
