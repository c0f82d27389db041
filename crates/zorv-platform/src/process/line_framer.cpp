/*
 * Splits a byte stream into newline-ended lines held in one growable buffer. Callers either copy
 * bytes in with feed, or ask prepare for room, read into it directly and then commit the count
 * read. next and next_view return complete lines, and finish and finish_view also return the
 * unterminated tail once input has ended. Three offsets track the buffer: begin_ is the start of
 * the line being gathered, scan_ is how far that line has been searched for a newline, and end_ is
 * the end of committed bytes. Views point into the buffer, so a later prepare can move or
 * overwrite what they show.
 */
#include <zorv/platform/line_framer.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cstring>

namespace zorv::platform {

LineFramer::LineFramer(std::size_t max_line) { rules_.max_line = max_line; }
LineFramer::LineFramer(const LineRules& rules) : rules_(rules) {}

std::span<char> LineFramer::prepare(std::size_t n) {
    // Compacts only when the free tail is too small. For example, with capacity 4096, begin 4000,
    // end 4090 and n 100, the 90 pending bytes move to the front and 4006 bytes become free.
    if (capacity_ - end_ < n && begin_ > 0) {
        // Only the line being gathered moves, and only once: afterwards it starts the buffer.
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < n) {
        // The new size is at least double the old, at least what is needed, and never below 4096.
        // A first call asking for 65536 gets exactly 65536.
        const std::size_t capacity = std::max({capacity_ * 2, end_ + n, std::size_t{4096}});
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (end_ > 0) std::memcpy(data.get(), data_.get(), end_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    return {data_.get() + end_, capacity_ - end_};
}

void LineFramer::commit(std::size_t n) {
    // While discarding, the new bytes belong to a line already rejected as too long, so only what
    // follows its newline is kept.
    if (!discarding_) {
        end_ += n;
        return;
    }
    const char* at = data_.get() + end_;
    const auto* nl = static_cast<const char*>(std::memchr(at, '\n', n));
    if (!nl) return;  // still inside the over-long line: nothing is kept
    discarding_ = false;
    // For example, with n 10 and the newline at index 3, the 6 bytes after it move down to end_.
    const auto rest = static_cast<std::size_t>(at + n - (nl + 1));
    std::memmove(data_.get() + end_, nl + 1, rest);
    end_ += rest;
}

void LineFramer::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::unexpected<LineError> LineFramer::error(LineErrorKind kind) {
    LineError e{kind, kind == LineErrorKind::TooLong ? "line exceeds " + std::to_string(rules_.max_line) + " bytes"
                                                     : std::string("line is not valid UTF-8")};
    // Remembering the error and emptying the buffer makes every later next_view return this same
    // error.
    if (rules_.errors_end_stream) {
        failed_ = e;
        begin_ = scan_ = end_ = 0;
    }
    return std::unexpected(std::move(e));
}

LineFramer::View LineFramer::deliver(std::size_t start, std::size_t length) {
    const char* p = data_.get() + start;
    // Drops one trailing CR so CRLF lines come out like LF lines. The length check before this
    // still counts that CR.
    if (length > 0 && p[length - 1] == '\r') --length;
    const std::string_view line(p, length);
    if (rules_.require_utf8 && !unicode::is_valid_utf8(line)) return error(LineErrorKind::InvalidUtf8);
    return line;
}

namespace {
// Copies a view into an owned string, so the result outlives later changes to the buffer.
std::optional<std::expected<std::string, LineError>> owned(std::optional<std::expected<std::string_view, LineError>> v) {
    if (!v) return std::nullopt;
    if (!*v) return std::unexpected(std::move(v->error()));
    return std::string(**v);
}
}  // namespace

std::optional<std::expected<std::string, LineError>> LineFramer::next() { return owned(next_view()); }
std::optional<std::expected<std::string, LineError>> LineFramer::finish() { return owned(finish_view()); }

std::optional<LineFramer::View> LineFramer::next_view() {
    if (failed_) return std::unexpected(*failed_);
    if (discarding_) return std::nullopt;
    // Searching from scan_ avoids rescanning bytes already known to hold no newline.
    if (scan_ < end_) {
        const char* base = data_.get();
        const auto* nl = static_cast<const char*>(std::memchr(base + scan_, '\n', end_ - scan_));
        if (nl) {
            const auto at = static_cast<std::size_t>(nl - base);
            const std::size_t start = begin_;
            // begin_ moves past the line before the length check, so a complete over-long line is
            // dropped and the next call continues after it. A line of exactly max_line bytes
            // passes.
            begin_ = scan_ = at + 1;
            if (at - start > rules_.max_line) return error(LineErrorKind::TooLong);
            return deliver(start, at - start);
        }
        scan_ = end_;
    }
    // The unterminated partial line already exceeds the limit, so it can never be delivered
    // whatever follows.
    if (end_ - begin_ > rules_.max_line) {
        // Drop what we have; without errors_end_stream, skip to the end of this line.
        begin_ = scan_ = end_ = 0;
        discarding_ = !rules_.errors_end_stream;
        return error(LineErrorKind::TooLong);
    }
    // When everything is consumed, the offsets restart at zero, so the buffer is reused without a
    // memmove.
    if (begin_ == end_) begin_ = scan_ = end_ = 0;
    return std::nullopt;
}

std::optional<LineFramer::View> LineFramer::finish_view() {
    if (auto n = next_view()) return n;
    // finished_ makes the tail come out once. Later calls return nothing.
    if (finished_ || discarding_) return std::nullopt;
    finished_ = true;
    const std::size_t start = begin_, length = end_ - begin_;
    begin_ = scan_ = end_ = 0;
    // An empty tail or a lone CR yields no extra empty line.
    if (length == 0 || (length == 1 && data_[start] == '\r')) return std::nullopt;
    return deliver(start, length);
}

std::string LineFramer::take_buffered(std::size_t max) {
    const std::size_t n = std::min(max, end_ - begin_);
    if (n == 0) return {};
    std::string out(data_.get() + begin_, n);
    begin_ += n;
    // Raw bytes leave without framing. Raising scan_ keeps the newline search from starting before
    // begin_.
    scan_ = std::max(scan_, begin_);
    return out;
}

}  // namespace zorv::platform
