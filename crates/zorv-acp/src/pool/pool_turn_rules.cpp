// Turn runner rules: the turn's thread, liveness answers, the paused notice, and what a control
// signal leaves of the scope's session and batch.
#include <zorv/acp/pool/pool_turn_rules.hpp>

#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <utility>
#include <variant>

namespace zorv::acp {

namespace {

// Example: plural(1, "hour") gives "about 1 hour", and plural(2, "minute") gives "about 2
// minutes".
std::string plural(std::uint64_t n, std::string_view unit) {
    return "about " + std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

}  // namespace

// A thread scope gives its root, and the main scope gives the main timeline. Otherwise the last
// event's resolved thread root is used. Failing that, a direct batch with events is NoThreadDirect
// and anything else is NoThread. Roots are ASCII-lowercased so that ids compare regardless of
// case.
TurnThread turn_thread_root(const QueueBatch& batch, bool is_direct) {
    if (const auto* thread = std::get_if<ThreadScope>(&batch.scope))
        return {TurnThread::Kind::Root, platform::unicode::ascii_lower(thread->root_event_id)};
    if (std::holds_alternative<MainScope>(batch.scope)) return {TurnThread::Kind::MainTimeline, {}};
    if (!batch.events.empty()) {
        const auto& last = batch.events.back();
        if (auto root = resolve_thread_ref(last.event, last.edit_original).root)
            return {TurnThread::Kind::Root, platform::unicode::ascii_lower(*root)};
    }
    if (is_direct && !batch.events.empty()) return {TurnThread::Kind::NoThreadDirect, {}};
    return {TurnThread::Kind::NoThread, {}};
}

// A reply without IDLE counts as Busy, even when it is empty; IDLE alone means Idle. Only the
// first match of each word counts. Example: "BUSY\nIDLE" is Idle, while "IDLE BUSY" and "BUSY
// IDLE" are both Busy.
LivenessReply parse_liveness_reply(std::string_view reply) {
    const auto busy = reply.find("BUSY");
    const auto idle = reply.find("IDLE");
    if (idle == std::string_view::npos) return LivenessReply::Busy;
    if (busy == std::string_view::npos) return LivenessReply::Idle;
    // Both: IDLE counts only on a later line than BUSY.
    if (idle > busy && reply.substr(busy, idle - busy).find('\n') != std::string_view::npos) return LivenessReply::Idle;
    return LivenessReply::Busy;
}

// From 1800 s upward, hours are shown; below that, minutes. Example: 5400 s is 1 + 1 = "about 2
// hours"; 1799 s is 29 + 1 = "about 30 minutes"; 89 s is 1 + 0 = "about 1 minute"; 0 s is "about 0
// minutes".
std::string paused_duration_text(std::uint64_t seconds) {
    // Rounded half up, written so that no sum can overflow.
    if (seconds >= 1800) return plural(seconds / 3600 + (seconds % 3600 >= 1800 ? 1 : 0), "hour");
    return plural(seconds / 60 + (seconds % 60 >= 30 ? 1 : 0), "minute");
}

std::string turn_paused_notice_text(std::uint64_t seconds) {
    return "\u23F8\uFE0F This request has been running for " + paused_duration_text(seconds) +
           ", so I paused it. Reply here if I should continue \u2014 I'll pick up where I left off.";
}

// A publisher that ignores its arguments and posts nothing.
boost::asio::awaitable<void> publish_no_turn_paused_notice(RelayHttpClient, ThreadRef, std::string, std::string,
                                                           platform::Uuid) {
    co_return;
}

// An empty batch posts nothing. Otherwise the notice goes to the thread of the last event, with
// that event's pubkey in hex as the mention.
void spawn_turn_paused_notice(const TurnNoticeContext& context, const QueueBatch& batch, std::uint64_t seconds) {
    if (batch.events.empty()) return;
    const auto& last = batch.events.back();
    auto thread = resolve_thread_ref(last.event, last.edit_original);
    // The task holds its own copy of the publisher: a capturing one must outlive the coroutine it starts.
    platform::spawn(context.executor, [publish = context.publish, client = context.client, thread = std::move(thread),
                                       text = turn_paused_notice_text(seconds), mention = last.event.pubkey.to_hex(),
                                       channel = batch.channel_id]() mutable {
        return publish(std::move(client), std::move(thread), std::move(text), std::move(mention), channel);
    });
}

// Cancel, Interrupt and Steer keep the session. Rotate drops it, or clears the unscoped session
// when there is no scope. SwitchModel drops it too and, when both a scope and a ledger are given,
// marks the scope resumable.
void forget_scope_on_signal(SessionTables& tables, const std::optional<SessionScope>& scope, const ControlSignal& signal,
                            SessionLedger* ledger) {
    switch (signal.kind) {
        case ControlSignalKind::Cancel:
        case ControlSignalKind::Interrupt:
        case ControlSignalKind::Steer:
            return;
        case ControlSignalKind::Rotate:
            drop_scope_session(tables, scope);
            return;
        case ControlSignalKind::SwitchModel:
            drop_scope_session(tables, scope);
            if (scope && ledger) ledger->mark_scope_resumable(*scope);
            return;
    }
}

// A batch can be requeued only in Queue dedup mode. Interrupt and SwitchModel requeue it
// unsteered, and Steer requeues it marked steered. Cancel and Rotate drop it.
std::optional<QueueBatch> batch_to_requeue_after_signal(DedupMode dedup, ControlSignal signal,
                                                        std::optional<QueueBatch> batch) {
    if (!batch || dedup != DedupMode::Queue) return std::nullopt;
    switch (signal.kind) {
        case ControlSignalKind::Cancel:
        case ControlSignalKind::Rotate: {
            // The owner stopped this work on purpose; the record names what it drops.
            std::string ids;
            for (const auto* list : {&batch->parked, &batch->events})
                for (const auto& e : *list) ids += (ids.empty() ? "" : ",") + e.event.id.to_hex();
            ZORV_INFO(kTargetPoolPrompt, "the owner stopped the turn — its batch is dropped",
                      {"channel", batch->channel_id.to_string()}, {"signal", to_string(signal.kind)},
                      {"event_ids", ids});
            return std::nullopt;
        }
        case ControlSignalKind::Interrupt:
        case ControlSignalKind::SwitchModel:
            batch->steered = false;
            return batch;
        case ControlSignalKind::Steer:
            batch->steered = true;
            return batch;
    }
    return std::nullopt;
}

}  // namespace zorv::acp
