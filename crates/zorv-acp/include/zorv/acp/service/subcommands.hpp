// The agent query subcommands `models`, `auth-methods` and `authenticate`: each starts one agent from
// the command line's agent command, asks it, prints the answer and stops the agent.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/cli.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kSubcommandExchangeLimit = std::chrono::seconds(30);
inline constexpr auto kSubcommandAuthenticateLimit = std::chrono::seconds(600);

struct SubcommandIo {
    platform::Clock* clock = &platform::system_clock();
    int stdout_fd = 1;
    int stderr_fd = 2;
    // Ends the process after an error line; the agent is stopped before.
    std::function<void(int code)> end_process;
};

// Each takes the process arguments without the subcommand word. Success, or the failures the
// caller reports (a working directory that cannot be resolved, an answer that cannot be written);
// every other failure prints its "error: " line and ends the process with 1.
boost::asio::awaitable<platform::Result<void>> run_models_subcommand(std::vector<std::string> args, SubcommandIo io);
boost::asio::awaitable<platform::Result<void>> run_auth_methods_subcommand(std::vector<std::string> args,
                                                                           SubcommandIo io);
boost::asio::awaitable<platform::Result<void>> run_authenticate_subcommand(std::vector<std::string> args,
                                                                           SubcommandIo io);

// Starts the agent of the command and its arguments (made effective) with no further settings.
AcpResult<AgentProcess> spawn_subcommand_agent(platform::Executor ex, const AuthAgentArgs& agent,
                                               platform::Clock& clock);

// The agent as `models` names it: `serverInfo` first, then `agentInfo`; "unknown" for what is missing.
struct AgentIdentity {
    std::string name;
    std::string version;
};
AgentIdentity models_agent_identity(const platform::json::value& initialize_result);

// The answers as printed (each line ends with a line feed); the JSON forms are pretty-printed with
// keys sorted at every depth.
std::string render_models_text(const AgentIdentity& agent, const std::vector<platform::json::value>& options,
                               const std::optional<platform::json::value>& models);
std::string render_models_json(const AgentIdentity& agent, const std::vector<platform::json::value>& options,
                               const std::optional<platform::json::value>& models);
std::string render_auth_methods_text(const std::vector<platform::json::value>& methods);
std::string render_auth_methods_json(const std::vector<platform::json::value>& methods);

}  // namespace zorv::acp
