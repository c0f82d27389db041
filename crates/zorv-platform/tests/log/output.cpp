/*
 * Tests the text form of log records and the global output. format_line writes the timestamp, the
 * level right-aligned in five columns, the target, the message and then the fields, colouring the
 * level only when asked. Control characters in the message and in field values are escaped so that
 * each record stays on a single line. colour_from_env reads NO_COLOR, and install sets up the
 * single global logger, which writes every record its filter passes to standard error.
 */
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace zorv::platform;
using log::Level;

namespace {

// A fixed time and one quoted and one unquoted field make the expected lines below exact.
log::Record sample() {
    // 2021-01-02T03:04:05.678901Z
    const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1609556645678901LL));
    // Record is built in member order: time, level, target, message, fields.
    return log::Record{t,
                       Level::Warn,
                       "zorv_acp::relay",
                       "relay connection lost — reconnecting…",
                       {{"subscription", "sub 1", true}, {"attempt", "2", false}}};
}

// WARN is padded to five columns with an extra space and ERROR fills them; with no fields the line
// ends at the message with no trailing space.
TEST(LogOutput, LineFormat) {
    EXPECT_EQ(log::format_line(sample(), false),
              "2021-01-02T03:04:05.678901Z  WARN zorv_acp::relay: relay connection lost — reconnecting… "
              "subscription=\"sub 1\" attempt=2");
    auto error = sample();
    error.level = Level::Error;
    error.fields.clear();
    EXPECT_EQ(log::format_line(error, false),
              "2021-01-02T03:04:05.678901Z ERROR zorv_acp::relay: relay connection lost — reconnecting…");
}

// With colour on, the level name is wrapped in an escape sequence and a reset; the plain form
// contains no escape byte at all.
TEST(LogOutput, ColourOnlyWhenAsked) {
    const std::string plain = log::format_line(sample(), false);
    const std::string coloured = log::format_line(sample(), true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[33mWARN\x1b[0m"), std::string::npos);
}

// Newline, carriage return and escape in the message are written as backslash sequences; a quoted
// field value also escapes the quote and the backslash.
TEST(LogOutput, RemoteTextCannotBreakTheLine) {
    auto r = sample();
    r.message = "raw: line1\nline2\r\x1b[31m";
    r.fields = {{"frame", "a\"b\\c\nd", true}};
    EXPECT_EQ(log::format_line(r, false),
              "2021-01-02T03:04:05.678901Z  WARN zorv_acp::relay: raw: line1\\nline2\\r\\x1b[31m "
              "frame=\"a\\\"b\\\\c\\nd\"");
}

// Colour is turned off only by a non-empty NO_COLOR; unset and empty both leave it on.
TEST(LogOutput, NoColorMustBeNonEmpty) {
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(log::colour_from_env());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(log::colour_from_env());
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(log::colour_from_env());
    ::unsetenv("NO_COLOR");
}

// The installed output writes each passing record as one line on standard error.
TEST(LogOutput, InstallWritesToStderrOnce) {
    // mkstemp fills in the trailing Xs and opens the file; descriptor 2 is then pointed at it,
    // with a duplicate kept to restore it.
    char path[] = "/tmp/zorv-log-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Flushing first keeps earlier buffered stderr output out of the captured file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(fd, 2);

    auto first = log::install({.filter = *log::Filter::parse("zorv_acp=info"), .colour = false});
    // The second install fails, so its Trace filter and colour never take effect: "hidden" and the
    // acp::wire error are dropped and the lines stay plain.
    auto second = log::install({.filter = log::Filter::at_most(log::LevelFilter::Trace), .colour = true});
    ZORV_INFO("zorv_acp", "zorv-acp starting: x", {"path", "/tmp/a b"});
    ZORV_DEBUG("zorv_acp", "hidden");
    ZORV_ERROR("acp::wire", "other target");
    ZORV_ERROR("zorv_acp::relay", "second");

    // Flush again before restoring descriptor 2 so every logged line reaches the file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ::unlink(path);

    // The checks run after stderr is restored, so their failure output goes to the real stream.
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "a global logger is already installed");
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_TRUE(text.substr(0, newline).ends_with("  INFO zorv_acp: zorv-acp starting: x path=\"/tmp/a b\""))
        << text;
    EXPECT_TRUE(text.substr(newline + 1).ends_with(" ERROR zorv_acp::relay: second\n")) << text;
    // Exactly two lines: the info record and the relay error.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
