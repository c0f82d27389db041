// The provider session a turn prompts: the scope's open session reused, a ledger session
// reattached, a new one opened (or the agent's heartbeat session), with what the agent, the ledger
// and the observer feed record about it; and the configured initial message of a newly opened
// channel session.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/turn/turn_bookkeeping.hpp>
#include <zorv/acp/turn/turn_preparation.hpp>

#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorv::acp {

// Whether the agent's sessions carry the standing context in their system prompt (else it
// travels in prompt text): the Claude and Pi adapters always, Wenlo while its system-prompt
// extension is not known to be missing, any other agent from protocol version 2 on.
bool takes_session_system_prompt(const PooledAgent& agent);

// Who the turn is, as its records name it.
struct TurnIdentity {
    std::string turn_id;
    std::string started_at;                // RFC 3339, "+00:00"
    std::optional<platform::Uuid> channel;  // none for a heartbeat turn
};

struct ResolvedSession {
    std::string session_id;
    bool is_new = false;  // created or reattached by this turn
    bool standing_delivered = false;
    StandingSections standing;
};

// Reuse, ledger claim, goal context, open; then the records, "session_resolved" and the session id
// handed to the liveness task. A failed open ends the turn (exited or error).
boost::asio::awaitable<std::expected<ResolvedSession, TurnEnding>> resolve_turn_session(
    PooledAgent& agent, const HarnessRuntime& runtime, const std::optional<SessionScope>& scope, TurnPreparation& prep,
    const TurnIdentity& turn, TurnLivenessState& liveness);

// The initial message of a session this turn opened for a scope, when one is configured: sent,
// its metrics published under "<turn id>:initial", the standing context marked delivered. A
// failure ends the turn.
boost::asio::awaitable<std::optional<TurnEnding>> send_initial_message(PooledAgent& agent,
                                                                        const HarnessRuntime& runtime,
                                                                        const std::optional<SessionScope>& scope,
                                                                        ResolvedSession& session,
                                                                        const TurnPreparation& prep,
                                                                        const TurnIdentity& turn);

}  // namespace zorv::acp
