// The owner's control frames: the intake that authenticates and opens one frame, the handlers of
// its commands (turn and session controls, project announcements) and the control results they
// record on the observer feed. All of it runs on the main loop's task, which owns the dispatch
// state and the queue; slow work (a compaction, publishing) runs as a task of its own.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::int64_t kControlFreshnessSeconds = 300;
inline constexpr std::uint64_t kCompactStaleFloor = 20000;
inline constexpr std::uint64_t kCompactStalePercent = 10;

// Checks the frame (strict signature, sender is `owner`, created within 300 s of now, opens with
// `keys`) and hands its command to the handler named by its `type`. A frame that fails a check is
// dropped with one log line; the queue's clock gives the time.
void observer_control_intake(const platform::nostr::SecretKey& keys, platform::nostr::Event event, DispatchState& dispatch,
                             EventQueue& queue, std::shared_ptr<const HarnessRuntime> pool_config,
                             const std::optional<ObserverFeed>& observer, const std::string& owner,
                             RelayCommandSender relay);

// A UUID written hyphenated, as 32 plain digits, in braces or after "urn:uuid:".
std::optional<platform::Uuid> parse_control_uuid(std::string_view text);
// `channelId` with `threadRootEventId` (absent or null: the whole channel; 64 hex digits, either
// case: that thread); none when either is unusable.
std::optional<SessionScope> parse_control_target(const platform::json::value& command);

void handle_cancel_turn(const platform::json::value& command, DispatchState& dispatch,
                        const std::optional<ObserverFeed>& observer);
void handle_switch_model(const platform::json::value& command, DispatchState& dispatch,
                         const std::optional<ObserverFeed>& observer);
// Starts the compaction as a turn task of the dispatch state (its agent out of the slot, the scope
// in flight in the queue) unless the scope is busy, unheld, unsupported or the owner's view stale.
void handle_compact_session(const platform::json::value& command, DispatchState& dispatch, EventQueue& queue,
                            std::shared_ptr<const HarnessRuntime> pool_config, const std::optional<ObserverFeed>& observer);
// Nothing at all without an observer.
void handle_query_context_usage(const platform::json::value& command, DispatchState& dispatch, EventQueue& queue,
                                const std::optional<ObserverFeed>& observer);
// Reads and checks the request, then publishes in a detached task on `executor`; the relay's OK for
// each event decides the result.
void handle_publish_project_owner_announcements(const platform::json::value& command,
                                                const platform::nostr::SecretKey& keys,
                                                const std::optional<ObserverFeed>& observer, RelayCommandSender relay,
                                                platform::Executor executor, platform::Clock& clock);

// {compactSupported, sessionId, size, updatedAt, used} of the scope's session, when it has a usage
// record.
std::optional<platform::json::object> context_usage_reading(const PooledAgent& agent, const SessionScope& scope);
// One "context_usage" record for the scope's session; nothing without a feed, session or record.
void emit_context_usage(const std::optional<ObserverFeed>& observer, const PooledAgent& agent, const SessionScope& scope);

// A "compact_session" result without `reading`, the channel in its context.
void emit_compact_session_result(const std::optional<ObserverFeed>& observer, const platform::Uuid& channel,
                                 const std::optional<std::string>& request_id,
                                 const std::optional<std::string>& thread_root, std::string_view status);
// The announcements result, with an empty context; `error` is null exactly when none is given.
void emit_announcements_result(const std::optional<ObserverFeed>& observer, const std::string& request_id,
                               std::string_view status, const std::vector<platform::nostr::Event>& events,
                               std::optional<std::string> error);

}  // namespace zorv::acp
