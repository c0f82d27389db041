#include "key_record.hpp"

#include <zorv/auth/file_secret_store.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv::auth {
namespace {

namespace fs = std::filesystem;

// An I/O failure: the system's error number (0 for a short write) and its text.
struct IoFailure {
    int code = 0;
    std::string text;
};

IoFailure io_failure(int code) { return IoFailure{code, std::strerror(code)}; }

DeviceKeyError file_error(const IoFailure& f) { return DeviceKeyError::file(f.text); }

// A scope, optionally followed once by "#tpm".
bool is_valid_name(std::string_view name) {
    if (name.ends_with(MARKER_SUFFIX)) name.remove_suffix(MARKER_SUFFIX.size());
    return is_valid_scope(name);
}

// Creates `dir` and its missing ancestors, each 0700; directories already there are left alone.
std::optional<IoFailure> make_private_directories(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
    int error = errno;
    if (error == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto f = make_private_directories(dir.parent_path())) return f;
        if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
        error = errno;
    }
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return io_failure(ENOTDIR);
    }
    return io_failure(error);
}

std::optional<IoFailure> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_failure(errno);
        if (n == 0) return IoFailure{0, "failed to write whole buffer"};
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Creates `path` (failing when it exists) as 0600 before any byte is written, writes `data`,
// flushes it to stable storage and closes it. `created` tells whether the file was made.
std::optional<IoFailure> create_and_write(const fs::path& path, std::string_view data, bool& created) {
    created = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return io_failure(errno);
    created = true;
    auto failed = write_all(fd, data);
    if (!failed && ::fsync(fd) != 0) failed = io_failure(errno);
    if (::close(fd) != 0 && !failed) failed = io_failure(errno);
    return failed;
}

// The whole file into a buffer that is overwritten whenever it is freed, or none when missing.
DeviceKeyResult<std::optional<platform::SecretString>> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<platform::SecretString>();
        return std::unexpected(file_error(io_failure(errno)));
    }
    struct stat st {};
    std::size_t capacity = 128;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string buffer(capacity, '\0');
    std::size_t used = 0;
    std::optional<IoFailure> failed;
    for (;;) {
        if (used == buffer.size()) {
            // Grow by hand: a reallocation would leave the old bytes behind unwiped.
            std::string bigger(buffer.size() * 2, '\0');
            std::memcpy(bigger.data(), buffer.data(), used);
            platform::wipe(buffer);
            buffer.swap(bigger);
        }
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = io_failure(errno);
            break;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer.resize(used);  // shrinking keeps the allocation
    platform::SecretString secret(std::move(buffer));
    if (failed) return std::unexpected(file_error(*failed));
    return std::optional<platform::SecretString>(std::move(secret));
}

DeviceKeyResult<SecretValue> decode_value(std::string_view text) {
    if (!platform::unicode::is_valid_utf8(text))
        return std::unexpected(DeviceKeyError::file("stream did not contain valid UTF-8"));
    const std::string_view hex = platform::unicode::trim(text);
    if (hex.size() != 64) return std::unexpected(DeviceKeyError::corrupt());
    SecretValue value;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = platform::hex_digit_value(static_cast<unsigned char>(hex[2 * i]));
        const int low = platform::hex_digit_value(static_cast<unsigned char>(hex[2 * i + 1]));
        if (high < 0 || low < 0) return std::unexpected(DeviceKeyError::corrupt());
        value.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return value;
}

DeviceKeyResult<std::optional<SecretValue>> read_value(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<SecretValue>();
    auto value = decode_value((*text)->expose());
    if (!value) return std::unexpected(value.error());
    return std::optional<SecretValue>(*value);
}

bool link_unsupported(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOTSUP; }

}  // namespace

DeviceKeyResult<std::optional<SecretValue>> FileSecretStore::read(std::string_view name) const {
    if (!is_valid_name(name)) return std::unexpected(DeviceKeyError::invalid_scope());
    return read_value(directory_ / (std::string(name) + ".key"));
}

DeviceKeyResult<WriteNewOutcome> FileSecretStore::write_new(std::string_view name, const SecretValue& value) const {
    if (!is_valid_name(name)) return std::unexpected(DeviceKeyError::invalid_scope());
    const fs::path target = directory_ / (std::string(name) + ".key");
    if (!directory_.empty())
        if (auto failed = make_private_directories(directory_)) return std::unexpected(file_error(*failed));
    auto suffix = platform::random_array<8>();
    if (!suffix) return std::unexpected(DeviceKeyError::file(suffix.error().message));
    const fs::path temporary = target.string() + ".tmp-" + platform::hex_encode(*suffix);
    platform::SecretString content(platform::hex_encode(value.bytes));

    // The hard link is the create-only step: the target appears complete and flushed, or not at all.
    bool created = false;
    std::optional<IoFailure> failed = create_and_write(temporary, content.expose(), created);
    if (!failed && ::link(temporary.c_str(), target.c_str()) != 0) failed = io_failure(errno);
    if (created) ::unlink(temporary.c_str());
    if (!failed) return Stored{};

    if (link_unsupported(failed->code)) {
        // A file system without hard links: write the target itself, create-only. Only a target
        // made here is deleted after a failed write.
        failed = create_and_write(target, content.expose(), created);
        if (!failed) return Stored{};
        if (created) ::unlink(target.c_str());
    }
    if (failed->code == EEXIST) {
        auto stored = read_value(target);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::unexpected(DeviceKeyError::corrupt());  // deleted in between
        return AlreadyPresent{**stored};
    }
    return std::unexpected(file_error(*failed));
}

DeviceKeyResult<void> FileSecretStore::remove(std::string_view name) const {
    if (!is_valid_name(name)) return std::unexpected(DeviceKeyError::invalid_scope());
    const fs::path path = directory_ / (std::string(name) + ".key");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error(io_failure(errno)));
    return {};
}

}  // namespace zorv::auth
