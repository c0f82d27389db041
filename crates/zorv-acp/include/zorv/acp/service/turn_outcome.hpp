// Settling one finished turn on the main loop: its batch parked, requeued or dead-lettered with a
// notice in the conversation, its scope completed, the agent returned to its slot or replaced
// behind the slot's circuit, and whether any agent is left.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

// Where notice N4 sends users to check their ChatGPT plan's usage.
inline constexpr std::string_view kChatGptUsageSettingsUrl = "https://chatgpt.com/codex/settings/usage";

// True when all agents are dead and the loop must stop. Never waits: notices go out on detached
// tasks on `ex`, respawns on the background set.
bool handle_turn_outcome(DispatchState& dispatch, EventQueue& queue, const Config& config, TurnCompletion completion,
                         bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                         std::vector<AgentCircuit>& circuits, const RespawnChannel::Sender& respawn_tx,
                         platform::TaskSet& background, const std::optional<ObserverFeed>& observer,
                         const std::optional<RelayHttpClient>& relay_http,
                         const std::shared_ptr<SessionLedger>& ledger, platform::Executor ex, platform::Clock& clock);

// "⚠️ I couldn't process the last request after multiple retries ({reason}). Please re-send if it's
// still needed."
std::string retry_exhausted_notice(std::string_view reason);

// The whole retry-exhausted notice for the outcome; none for `RosterUnavailable`.
std::optional<std::string> failure_notice_reason(const TurnOutcome& outcome);

// The steers of a turn that has ended, taken out of its in-flight record. A turn that answered
// them (it ended with end_turn) has delivered those already confirmed. A turn the owner stopped
// (`!cancel`, `!rotate`) drops them with its batch. Otherwise the confirmed ones and those whose
// answer is still to come (taken out of the withheld list) are returned, to be answered by a later
// turn. A turn with answers still to come is remembered in `ended_steer_turns` with the verdict, so
// that each late answer is settled by it.
std::vector<QueuedEvent> settle_turn_steers(DispatchState& dispatch, EventQueue& queue, InFlightTurn& record,
                                            const std::optional<SessionScope>& scope, bool answered);

// The messages steered into a turn that handed its batch back go wherever the batch goes: parked
// with the interrupted work, retried, or dead-lettered with its notice.
void take_back_steered(QueueBatch& batch, std::vector<QueuedEvent> steered);

// Posts the text into the thread of the batch's last event on a detached task; nothing without a
// client or without events.
void post_failure_notice(platform::Executor ex, const std::optional<RelayHttpClient>& client, const QueueBatch& batch,
                         std::string text);

// One `turn_error` observer record; nothing without a feed.
void emit_turn_error(const std::optional<ObserverFeed>& observer, std::string_view outcome, std::size_t slot,
                     const std::optional<SessionScope>& scope, std::string_view turn_id, std::string error,
                     std::optional<std::int64_t> code);

// The provider sessions that die with the agent; drains its session tables. Empty without a ledger.
std::vector<LostSession> collect_lost_sessions(PooledAgent& agent, const std::optional<SessionScope>& scope,
                                               bool failed, const std::shared_ptr<SessionLedger>& ledger);

// Forgets every session of the channel in the agent's tables; how many had a session record.
std::size_t forget_agent_channel_sessions(PooledAgent& agent, const platform::Uuid& channel);

// Merges the steered events the ledger delivered to `session_id` into the scope's delivered record.
void record_delivered_steers(PooledAgent& agent, const SessionScope& scope, bool delivered,
                             const std::map<std::string, std::string>& delivery_ledger, std::string_view session_id);

}  // namespace zorv::acp
