// zorv_agent's entry: the choice between sign-in and the ACP service, the exit codes, the fatal
// start-up exit and the small pieces of sign-in state the entry owns.
#pragma once

#include <zorv/agent/stdio/stdio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

// Writes one error record (target zorv_agent, the message as given) and ends the process with 2.
[[noreturn]] void fatal_exit(std::string_view message);

// `auth` as the first word runs sign-in; anything else serves ACP. Returns the exit code.
int program_main(int argc, char** argv, ServeOptions options = {});

// The sign-in subcommand; the error is printed after "Error: ".
boost::asio::awaitable<std::expected<void, std::string>> run_auth_command(std::vector<std::string> args);

// A cached provider token as the sign-in code keeps it; the entry looks only at its expiry.
struct CachedToken {
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch
};

// True when the token expires within the next 60 seconds or has expired, `unix_now` being the
// caller's clock's wall time in whole seconds since the Unix epoch (`platform::unix_seconds`);
// a time before the epoch counts as 0.
bool token_expiring_soon(const CachedToken& token, std::int64_t unix_now);

// The state of one sign-in attempt in flight; the sign-in code gives it its contents.
struct LoginFlight;

struct LoginFlightRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<LoginFlight>> flights;
};
LoginFlightRegistry& login_flight_registry();

// Removes `key` only when its entry is this very attempt.
void unregister_login_flight(const std::string& key, const std::shared_ptr<LoginFlight>& flight);

}  // namespace zorv::agent
