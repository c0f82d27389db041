// Small rules the turn runner applies around a turn: the thread it belongs to, how a liveness
// answer reads, the notice that a long request was paused, what a control signal leaves of the
// scope's session, and whether the stopped turn's batch goes back into the queue.
#pragma once

#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/platform/async.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

class SessionLedger;

// The thread of a turn: a root (64 lower-case hex), the channel's main timeline, or no thread.
struct TurnThread {
    enum class Kind { Root, MainTimeline, NoThreadDirect, NoThread };
    Kind kind = Kind::NoThread;
    std::string root;  // Root only
    friend bool operator==(const TurnThread&, const TurnThread&) = default;
};

TurnThread turn_thread_root(const QueueBatch& batch, bool is_direct);

enum class LivenessReply { Idle, Busy };

// Idle when "IDLE" appears without "BUSY", or on a later line than the first "BUSY"; else Busy.
LivenessReply parse_liveness_reply(std::string_view reply);

// "about 2 hours", "about 1 minute", "about 0 minutes": the nearest hour from half an hour on,
// else the nearest minute.
std::string paused_duration_text(std::uint64_t seconds);
std::string turn_paused_notice_text(std::uint64_t seconds);

// The task that publishes the paused notice to the channel: the client, the thread position of
// the batch's last event, the notice, that event's author (64 lower-case hex) and the channel.
using TurnPausedNoticePublisher = std::function<boost::asio::awaitable<void>(
    RelayHttpClient client, ThreadRef thread, std::string text, std::string mention, platform::Uuid channel)>;
// Publishes nothing. The publisher that posts the notice is `publish_turn_paused_notice`
// (turn/turn_notice.hpp), which `turn_notice_context` gives every turn that pauses.
boost::asio::awaitable<void> publish_no_turn_paused_notice(RelayHttpClient client, ThreadRef thread, std::string text,
                                                           std::string mention, platform::Uuid channel);

// What the paused notice is published with.
struct TurnNoticeContext {
    RelayHttpClient client;
    platform::Executor executor;
    TurnPausedNoticePublisher publish = publish_no_turn_paused_notice;
};

// Starts the notice for the batch's last event and returns at once; nothing for an empty batch.
void spawn_turn_paused_notice(const TurnNoticeContext& context, const QueueBatch& batch, std::uint64_t seconds);

// Rotate forgets the scope's session (or the unscoped one); SwitchModel does too and lets the
// ledger offer the recorded session to the scope's next agent; other signals change nothing.
void forget_scope_on_signal(SessionTables& tables, const std::optional<SessionScope>& scope, const ControlSignal& signal,
                            SessionLedger* ledger);

// The batch a stopped turn still held, marked for requeueing, or none when it is dropped.
std::optional<QueueBatch> batch_to_requeue_after_signal(DedupMode dedup, ControlSignal signal,
                                                        std::optional<QueueBatch> batch);

}  // namespace zorv::acp
