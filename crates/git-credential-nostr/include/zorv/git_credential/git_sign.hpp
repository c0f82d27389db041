// `git-sign-nostr`: git's signing program in gpg's clothes. Signs the data on standard input with the
// bot's key (`-bsau <key>`) or verifies a detached signature against it (`--verify <file> -`), and
// reports in gpg's status lines on the descriptor `--status-fd` names.
#pragma once

#include <zorv/git_credential/envelope.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zorv::git_credential {

inline constexpr std::size_t kMaxSignatureFile = 8192;
inline constexpr std::size_t kMaxPayload = 104857600;

struct GitSignArgs {
    std::optional<std::string> key_argument;
    std::optional<std::string> signature_path;
    std::optional<std::int32_t> status_fd;
    bool stdin_marker = false;
};
// The arguments after the program name; the failure is the message of the "error: " line.
Outcome<GitSignArgs> parse_git_sign_args(std::span<const std::string> args);

// Where status lines go: a descriptor written as it is (1 standard output, 2 standard error).
struct StatusSink {
    int fd = 2;
};
// "[GNUPG:] <text>" and a line feed; a failed write only warns on standard error.
void write_status_line(const StatusSink& sink, std::string_view text);
Outcome<void> try_write_status_line(const StatusSink& sink, std::string_view text);
// "ERRSIG <key id, or 16 zeros> 0 0 00 0 9"
void write_errsig_line(const StatusSink& sink, const std::optional<std::string>& key_id);

// The data on standard input, at most kMaxPayload bytes.
Outcome<SignedData> read_payload(int fd = 0);

// The program: 0 when signing or verification succeeded, 1 otherwise.
int git_sign_main(std::span<const std::string> args);

}  // namespace zorv::git_credential
