// One agent turn as a task of its own: it owns its agent from the start to its one
// `TurnCompletion`, runs preparation, session, initial message, prompt assembly and prompt run in
// that order, and beside them its liveness task and the reactions on its batch. Whenever the
// turn's state is released (its end, or the task stopped from outside) the liveness task stops,
// the reactions are withdrawn and "turn_completed" is recorded.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/turn/prompt_assembly.hpp>

#include <zorv/platform/channel.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

struct TurnArgs {
    PooledAgent agent;
    std::optional<QueueBatch> batch;         // a channel turn's events
    std::optional<std::string> prompt_text;  // a heartbeat turn's prompt
    std::shared_ptr<const HarnessRuntime> runtime;
    TurnCompletionChannel::Sender completion_tx;
    std::optional<platform::OneShot<ControlSignal>::Receiver> control_rx;
    std::string turn_id;  // a version-4 UUID, lower-case
    std::shared_ptr<const TurnAuthorCheck> author_check = no_trusted_authors();
};

// For each queued event, the edited message's id for an edit with a usable target, else its own id.
std::vector<std::string> reaction_target_ids(const std::vector<BatchEntry>& events);
// Each event's id, lower-case hex, in order.
std::vector<std::string> triggering_event_ids(const std::vector<BatchEntry>& events);

// Sends exactly one `TurnCompletion` on `completion_tx`, unless the task is stopped from outside.
boost::asio::awaitable<void> run_prompt_task(TurnArgs args);

// Dispatch's way to start a turn: each launch runs as `run_prompt_task` on this runtime.
TurnStarter turn_starter(std::shared_ptr<const HarnessRuntime> runtime,
                         std::shared_ptr<const TurnAuthorCheck> author_check = no_trusted_authors());

}  // namespace zorv::acp
