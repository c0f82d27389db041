#include <zorv/agent/lib.hpp>

#include <cstdio>
#include <cstdlib>

#include <zorv/platform/process.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

using detail::Level;
using detail::log_record;

void fatal_exit(std::string_view message) {
    log_record(Level::Error, "zorv_agent", message);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(2);
}

bool token_expiring_soon(const CachedToken& token, std::int64_t unix_now) {
    if (!token.expires_at) return false;
    const std::uint64_t now = unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now);
    return now + 60 >= *token.expires_at;
}

LoginFlightRegistry& login_flight_registry() {
    static LoginFlightRegistry registry;
    return registry;
}

void unregister_login_flight(const std::string& key, const std::shared_ptr<LoginFlight>& flight) {
    auto& registry = login_flight_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.flights.find(key);
    if (it != registry.flights.end() && it->second == flight) registry.flights.erase(it);
}

boost::asio::awaitable<std::expected<void, std::string>> run_auth_command(std::vector<std::string> args) {
    if (args.empty()) co_return std::unexpected(std::string("auth: provider required (try: zorv-agent auth databricks)"));
    if (args[0] != "databricks") co_return std::unexpected("auth: unknown provider " + args[0]);
    if (!std::getenv("DATABRICKS_HOST"))
        co_return std::unexpected(std::string("auth databricks: DATABRICKS_HOST required"));
    co_return std::unexpected(std::string("auth databricks: browser sign-in is not available in this build"));
}

int program_main(int argc, char** argv, ServeOptions options) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool sign_in = !words.empty() && words[0] == "auth";

    platform::ignore_sigpipe();
    std::unique_ptr<platform::Runtime> runtime;
    try {
        runtime = std::make_unique<platform::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }

    int code = 0;
    if (sign_in) {
        std::vector<std::string> rest(words.begin() + 1, words.end());
        std::expected<void, std::string> result;
        try {
            result = runtime->block_on(run_auth_command(std::move(rest)));
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        if (!result) {
            std::fprintf(stderr, "Error: %s\n", result.error().c_str());
            code = 1;
        }
    } else {
        options.executor = runtime->executor();
        try {
            runtime->block_on(serve_stdio(std::move(options)));
        } catch (const std::exception& e) {
            log_record(Level::Error, "zorv_agent", std::string("serve: ") + e.what());
        }
    }
    // Tasks still running are abandoned with the runtime.
    runtime->stop();
    (void)runtime.release();
    return code;
}

}  // namespace zorv::agent
