// Bringing a just-opened provider session into the configuration the harness wants (model,
// reasoning effort, permission mode), each request bounded by 5 s, and the open itself: the
// standing prompt placed as the agent's kind expects, reattach or `session/new`, the Wenlo
// system-prompt extension.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zorv::acp {

inline constexpr auto kSessionConfigLimit = std::chrono::seconds(5);

// How a model id is applied: the code's `ModelSelection` (a config option, or `session/set_model`).
using ModelRoute = ModelSelection;
std::string model_route_text(const ModelRoute& route);

struct ConfigRequestOutcome {
    enum class Kind { Applied, Failed, TimedOut };
    Kind kind = Kind::TimedOut;
    platform::json::value result;  // Applied
    AcpError error;                // Failed
};

// Each waits at most `limit`; an answer ready at the deadline still counts.
boost::asio::awaitable<ConfigRequestOutcome> apply_model_route(AgentProcess& conn, std::string session_id,
                                                               ModelRoute route, Duration limit = kSessionConfigLimit);
boost::asio::awaitable<ConfigRequestOutcome> set_effort_option(AgentProcess& conn, std::string session_id,
                                                               std::string option_id, std::string effort,
                                                               Duration limit = kSessionConfigLimit);
boost::asio::awaitable<ConfigRequestOutcome> set_permission_mode_option(AgentProcess& conn, std::string session_id,
                                                                        std::string mode_id,
                                                                        Duration limit = kSessionConfigLimit);

// Capture, model, effort, `session_config_captured`, permission. A transport failure or a timeout
// is returned; an error the agent reports is logged and the step skipped.
boost::asio::awaitable<AcpResult<void>> apply_session_config(PooledAgent& agent, const HarnessRuntime& runtime,
                                                             std::string session_id,
                                                             platform::json::value session_result,
                                                             Duration limit = kSessionConfigLimit);

// ---- opening ----

struct StandingTexts {
    std::optional<std::string> base_prompt;
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    std::optional<std::string> layer0_goals;
    std::optional<std::string> core_memory;
    std::optional<std::string> huddle_instructions;
    std::optional<std::string> channel_canvas;
    std::optional<std::string> channel_roster;
};

struct OpenedScopeSession {
    std::string session_id;
    std::optional<GoalReopenRecord> goal_reopen;
    bool resumed = false;
};

std::string append_channel_label(std::string text, const std::optional<std::string>& channel_name, std::size_t budget);
std::string compose_session_title(const std::string& title, const std::optional<std::string>& channel_name,
                                  const std::optional<std::string>& thread_root_id);

struct OpenSessionRequest {
    StandingTexts texts;
    std::optional<std::string> goal_context;
    std::optional<std::string> ledger_session_id;
    std::optional<std::string> channel_name;
    std::optional<std::string> channel_visibility;
    std::optional<SessionScope> scope;
};

boost::asio::awaitable<AcpResult<OpenedScopeSession>> open_agent_session(PooledAgent& agent,
                                                                         const HarnessRuntime& runtime,
                                                                         OpenSessionRequest request);

}  // namespace zorv::acp
