// The project's line splitter: a byte stream cut into bounded lines under options (length limit,
// UTF-8 check, whether an error ends the stream), each byte looked at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::platform {

inline constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

enum class LineErrorKind { TooLong, Io, InvalidUtf8 };
struct LineError {
    LineErrorKind kind;
    // "line exceeds <n> bytes", "line is not valid UTF-8" or the I/O error text
    std::string message;
    friend bool operator==(const LineError&, const LineError&) = default;
};
// A line without its "\n" (and "\r" before it); nullopt at the end of the stream.
using LineResult = std::expected<std::optional<std::string>, LineError>;

// How a byte stream is cut into lines. A line ends at "\n"; one "\r" right before it is removed.
// At the end of the stream an unterminated rest is a last line (one trailing "\r" removed); a rest
// that is empty once that "\r" is gone is dropped.
// Has a constructor on purpose: GCC 12 corrupts aggregate temporaries in co_await expressions.
struct LineRules {
    LineRules() {}
    // Bytes a line may hold before its "\n", a "\r" included. As soon as more are buffered
    // without a "\n", reading yields TooLong.
    std::size_t max_line = kDefaultMaxLine;
    // A line that is not valid UTF-8 yields InvalidUtf8.
    bool require_utf8 = false;
    // After an error every later read repeats it. Otherwise reading goes on with the next line
    // (the rest of an over-long line is skipped).
    bool errors_end_stream = false;
};

// Splits a byte stream into lines. Each byte is looked at once, and the buffer keeps its capacity
// from line to line: its size is bounded by the longest line allowed plus what one feed brings.
class LineFramer {
public:
    explicit LineFramer(std::size_t max_line);
    explicit LineFramer(const LineRules& rules);
    LineFramer(LineFramer&&) noexcept = default;
    LineFramer& operator=(LineFramer&&) noexcept = default;

    const LineRules& rules() const { return rules_; }
    void set_rules(const LineRules& rules) { rules_ = rules; }
    void set_max_line(std::size_t max_line) { rules_.max_line = max_line; }

    // Room for at least `n` more bytes (possibly more): read into it, then commit() what came.
    std::span<char> prepare(std::size_t n);
    void commit(std::size_t n);
    // prepare + copy + commit.
    void feed(std::string_view bytes);

    // The next complete line or error, if any.
    std::optional<std::expected<std::string, LineError>> next();
    // At end of stream: what next() gives, then the unterminated last line, if any.
    std::optional<std::expected<std::string, LineError>> finish();
    // The same without a copy: the line stays valid until the framer is next used.
    using View = std::expected<std::string_view, LineError>;
    std::optional<View> next_view();
    std::optional<View> finish_view();

    // Bytes of a line begun and not yet ended.
    std::size_t buffered() const { return end_ - begin_; }
    // Takes up to `max` of those bytes out, for a reader that goes on with raw bytes.
    std::string take_buffered(std::size_t max = static_cast<std::size_t>(-1));

private:
    View deliver(std::size_t start, std::size_t length);
    std::unexpected<LineError> error(LineErrorKind kind);

    LineRules rules_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // start of the line being gathered
    std::size_t scan_ = 0;   // bytes before this hold no "\n" of that line
    std::size_t end_ = 0;
    bool discarding_ = false;  // skipping the rest of an over-long line
    bool finished_ = false;
    std::optional<LineError> failed_;
};

}  // namespace zorv::platform
