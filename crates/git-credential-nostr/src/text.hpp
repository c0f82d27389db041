// Small pieces the helpers share: writing whole texts to a descriptor, reading small files, hex
// checks.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/secret.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace zorv::git_credential::detail {

// Writes all of `text` to `fd`, retrying partial writes; the failure is the system's error text.
platform::Result<void> write_fd(int fd, std::string_view text);
// `text` and a line feed to standard error, in one write.
void print_line(std::string_view text);

inline std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// Reads `fd` to its end, but no more than `max` + 1 bytes (one more tells a file that is too large),
// into `buffer`, which then holds just what was read; it may hold a secret, so the caller wipes it.
// The failure is the system's error text.
platform::Result<void> read_capped(int fd, std::size_t max, std::string& buffer);

// A small file holding a secret (a key, a token): opened without blocking, at most `max` bytes of
// UTF-8 text, trimmed of white space; every buffer that held it is wiped.
struct SmallFileError {
    enum class Kind { Open, Read, TooLarge };  // Read includes text that is not UTF-8
    Kind kind;
    std::string reason;  // the system's error text, or the reader's
};
std::expected<platform::SecretString, SmallFileError> read_small_secret_file(const std::string& path, std::size_t max);

bool is_lower_hex(std::string_view text);

}  // namespace zorv::git_credential::detail
