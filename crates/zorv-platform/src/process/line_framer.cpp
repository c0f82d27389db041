#include <zorv/platform/process.hpp>

namespace zorv::platform {

namespace {
LineError too_long(std::size_t max) { return LineError{LineErrorKind::TooLong, "line exceeds " + std::to_string(max) + " bytes"}; }
void strip_cr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}
}  // namespace

void LineFramer::feed(std::string_view bytes) {
    if (discarding_) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        discarding_ = false;
    }
    buffer_.append(bytes);
}

std::optional<std::expected<std::string, LineError>> LineFramer::next() {
    if (discarding_) return std::nullopt;
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
        scanned_ = buffer_.size();
        if (buffer_.size() > max_line_) {
            // Drop what we have and skip to the end of this line, whenever it comes.
            buffer_.clear();
            scanned_ = 0;
            discarding_ = true;
            return std::unexpected(too_long(max_line_));
        }
        return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    strip_cr(line);
    if (line.size() > max_line_) return std::unexpected(too_long(max_line_));
    return line;
}

std::optional<std::expected<std::string, LineError>> LineFramer::finish() {
    if (auto n = next()) return n;
    if (discarding_ || buffer_.empty()) return std::nullopt;
    std::string line = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    strip_cr(line);
    return line;
}

}  // namespace zorv::platform
