/*
 * Process entry for the agent. A leading "auth" word runs the Databricks OAuth sign-in; anything
 * else serves over stdio. program_main builds the runtime first and then blocks on exactly one of
 * those two coroutines. run_auth_command accepts only the Databricks provider words before it
 * reads DATABRICKS_HOST.
 */
#include <zorv/agent/lib.hpp>

#include <cstdio>
#include <cstdlib>

#include <zorv/platform/process.hpp>
#include <zorv/platform/unicode.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

using detail::Level;
using detail::log_record;

boost::asio::awaitable<std::expected<void, std::string>> run_auth_command(std::vector<std::string> args) {
    if (args.empty()) co_return std::unexpected(std::string("auth: provider required (try: zorv-agent auth databricks)"));
    const std::string& word = args[0];
    if (word != "databricks" && word != "databricks_v2" && word != "databricks-v2")
        co_return std::unexpected("auth: unknown provider " + platform::unicode::debug_quoted(word));
    // Read only once the word is accepted.
    const char* host = std::getenv("DATABRICKS_HOST");
    if (!host || !platform::unicode::is_valid_utf8(host))
        co_return std::unexpected(std::string("auth databricks: DATABRICKS_HOST required"));
    auto session = new_oauth_session_default(databricks_oauth_config(host, std::nullopt));
    if (!session) co_return std::unexpected(fmt_agent_error(session.error()));
    auto token = co_await oauth_access_token(std::move(*session), std::nullopt, AttemptIntent::UserInitiated);
    if (!token) co_return std::unexpected(fmt_agent_error(failure_error(token.error())));
    std::fputs("Authenticated. Token cached under ~/.config/zorv-agent/oauth/databricks/.\n", stderr);
    std::fflush(stderr);
    co_return std::expected<void, std::string>{};
}

int program_main(int argc, char** argv, ServeOptions options) {
    // Skips argv[0] when present, so "zorv-agent auth databricks" gives words {auth, databricks}.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool sign_in = !words.empty() && words[0] == "auth";

    platform::ignore_sigpipe();
    std::unique_ptr<platform::Runtime> runtime;
    try {
        // A runtime that cannot be built ends the process with 1 before either command starts.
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
            // An exception from sign-in takes the same path as a returned error: it prints
            // "Error:" and exits with 1.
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
            // A serve failure is only logged; it does not change the exit code.
            log_record(Level::Error, "zorv_agent", std::string("serve: ") + e.what());
        }
    }
    // Tasks still running are abandoned with the runtime.
    runtime->stop();
    (void)runtime.release();
    // Nonzero only when the auth command failed; serving always returns 0 here.
    return code;
}

}  // namespace zorv::agent
