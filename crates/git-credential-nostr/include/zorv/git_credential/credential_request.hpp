// What the two credential helpers share: git's operation argument, the request lines on standard
// input, and values of git's configuration (asked of a `git` child without the key variables).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::git_credential {

// No argument, or a first argument of exactly "get".
bool is_get_operation(std::span<const std::string> args);

// Lines up to the first empty one, the end of input, or a line that is not UTF-8 (or a read
// failure); nothing after that point is read. A line feed is dropped with one carriage return
// before it; a last line without a line feed keeps its carriage return.
std::vector<std::string> read_credential_request(int fd = 0);

// The value after "<key>=" on the last line that starts so.
std::optional<std::string> last_request_value(const std::vector<std::string>& lines, std::string_view key);

// `git config --get <key>`: its output decoded (invalid UTF-8 replaced) and trimmed; absent when
// git cannot run, fails, or (for git_config_get) gives an empty value.
std::optional<std::string> git_config_get(std::string_view key);
std::optional<std::string> git_config_get_keep_empty(std::string_view key);

}  // namespace zorv::git_credential
