/*
 * Reads whole files through POSIX calls, with an optional size cap, and reports failures as a
 * message plus a flag that marks not-found errors. read_file_bytes opens the file, checks its type
 * and then reads it in 64 KiB chunks. read_file_text calls it without a cap and adds a UTF-8
 * check.
 */
#include <zorv/acp/config/config_files.hpp>

#include <zorv/platform/unicode.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv::acp {
namespace {

// Formats errno as its strerror text followed by `(os error N)`; the flag is set only for ENOENT
// and ENOTDIR.
FileReadError os_error(int err) {
    return FileReadError{std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
                         err == ENOENT || err == ENOTDIR};
}

}  // namespace

std::expected<FileBytes, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                        std::optional<std::size_t> max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    // Closes the descriptor on every return path below, error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    // Directories are rejected explicitly and reported as EISDIR.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    FileBytes out;
    // For regular files the stat size decides early: a file larger than the cap returns with
    // too_large set and no bytes read.
    if (max_bytes && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > *max_bytes) {
        out.too_large = static_cast<std::uintmax_t>(st.st_size);
        return out;
    }
    // Reading stops at cap+1 bytes, so a stream whose size stat does not give is caught without
    // reading it all. With a cap of 10, reading 11 bytes marks the file too large.
    const std::size_t limit = max_bytes ? *max_bytes + 1 : std::string::npos;
    char buf[65536];
    while (out.bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - out.bytes.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            // An interrupted read is retried; any other read error aborts.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    // When the limit is reached while streaming, too_large records the bytes actually read
    // (cap+1), not the stream's full length.
    if (max_bytes && out.bytes.size() > *max_bytes) out.too_large = out.bytes.size();
    return out;
}

std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path) {
    auto r = read_file_bytes(path);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!platform::unicode::is_valid_utf8(r->bytes))
        return std::unexpected(FileReadError{"stream did not contain valid UTF-8", false});
    return std::move(r->bytes);
}

}  // namespace zorv::acp
