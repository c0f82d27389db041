/*
 * Provides the low-level I/O the helpers share. It writes whole texts, reads with a cap, reads
 * small secret files and wipes their buffers, prints single lines to standard error and checks for
 * lowercase hex. read_small_secret_file builds on read_capped, and print_line builds on write_fd.
 */
#include "text.hpp"

#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::git_credential::detail {

namespace uni = platform::unicode;

platform::Result<void> write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A write interrupted by a signal is retried without advancing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::fail(std::strerror(errno));
        // A zero-byte write would make no progress, so it ends the loop as a failure instead of
        // spinning.
        if (n == 0) return platform::fail("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

platform::Result<void> read_capped(int fd, std::size_t max, std::string& buffer) {
    // The buffer holds max + 1 bytes so that overflow can be seen without reading the whole file.
    // With max 256, a 300-byte file fills 257 bytes, the loop stops, and the caller sees 257 >
    // 256.
    buffer.assign(max + 1, '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            // On error the buffer keeps only the bytes actually read, so the caller's wipe covers
            // exactly them.
            buffer.resize(got);
            return platform::fail(std::strerror(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return {};
}

std::expected<platform::SecretString, SmallFileError> read_small_secret_file(const std::string& path, std::size_t max) {
    using Kind = SmallFileError::Kind;
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer. O_CLOEXEC keeps the descriptor
    // out of child processes such as the git runs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(SmallFileError{Kind::Open, std::strerror(errno)});
    std::string buffer;
    struct Cleanup {
        int fd;
        std::string& buffer;
        // The destructor runs on every return path. The returned SecretString is constructed
        // before locals are destroyed, so it is built from the trimmed buffer before the wipe.
        ~Cleanup() {
            ::close(fd);
            platform::wipe(buffer);
        }
    } cleanup{fd, buffer};
    if (auto r = read_capped(fd, max, buffer); !r) return std::unexpected(SmallFileError{Kind::Read, r.error().message});
    // read_capped succeeded, so a size above max means the file had at least max + 1 bytes.
    if (buffer.size() > max) return std::unexpected(SmallFileError{Kind::TooLarge, {}});
    if (!uni::is_valid_utf8(buffer))
        return std::unexpected(SmallFileError{Kind::Read, "stream did not contain valid UTF-8"});
    return platform::SecretString(uni::trim(buffer));
}

void print_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)write_fd(2, line);
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace zorv::git_credential::detail
