/*
 * Reads git's credential request from a descriptor as key=value lines, looks keys up in it, and
 * fetches git configuration values through a child git process. The reader and last_request_value
 * together follow the rule that a later line for a key overrides an earlier one. Config lookups
 * fold every failure, and an unset key, into an empty result.
 */
#include <zorv/git_credential/credential_request.hpp>

#include "git_child.hpp"

#include <zorv/platform/unicode.hpp>

#include <unistd.h>

#include <cerrno>

namespace zorv::git_credential {

namespace uni = platform::unicode;

// No arguments counts as `get`.
bool is_get_operation(std::span<const std::string> args) { return args.empty() || args.front() == "get"; }

std::vector<std::string> read_credential_request(int fd) {
    std::vector<std::string> lines;
    std::string pending;
    char buf[4096];
    for (;;) {
        // Whole lines first, so that reading stops right at the request's end.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            // CRLF line endings are accepted by dropping the carriage return.
            if (line.ends_with('\r')) line.pop_back();
            // A blank line ends the request. A line that is not valid UTF-8 also ends it, and the
            // lines before it are kept.
            if (line.empty() || !uni::is_valid_utf8(line)) return lines;
            lines.push_back(std::move(line));
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error returns what was gathered so far instead of failing.
        if (n < 0) return lines;
        if (n == 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    // At end of input, an unterminated last line is kept if it is valid UTF-8.
    if (!pending.empty() && uni::is_valid_utf8(pending)) lines.push_back(std::move(pending));
    return lines;
}

std::optional<std::string> last_request_value(const std::vector<std::string>& lines, std::string_view key) {
    std::optional<std::string> value;
    // The key must be followed directly by '='. "host=" yields an empty value, while a bare "host"
    // or "hostname=x" is skipped for key "host". The last match wins.
    for (const auto& line : lines)
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            value = line.substr(key.size() + 1);
    return value;
}

namespace {

std::optional<std::string> config_value(std::string_view key, bool keep_empty) {
    auto run = detail::run_git_config_get(key, std::nullopt);
    // A missing key makes git config exit non-zero, so it lands here alongside spawn and read
    // failures.
    if (run.outcome != detail::GitConfigRun::Outcome::Exited || run.exit_code != 0) return std::nullopt;
    // Output is read without a bound, decoded lossily as UTF-8 and trimmed, which drops the
    // newline git prints.
    std::string value(uni::trim(uni::to_utf8_lossy(run.output)));
    // keep_empty separates a key set to an empty value from an unset one.
    if (value.empty() && !keep_empty) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> git_config_get(std::string_view key) { return config_value(key, false); }
std::optional<std::string> git_config_get_keep_empty(std::string_view key) { return config_value(key, true); }

}  // namespace zorv::git_credential
