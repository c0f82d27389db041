// The turn task: its start, its phases in order, its one completion and the release of its state.
#include <zorv/acp/turn/turn_task.hpp>

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/turn/turn_liveness.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/time.hpp>

namespace zorv::acp {

namespace pf = platform;

namespace {

// What the turn holds beside its agent. Released once, at the turn's end or when the task is
// dropped: the liveness task stops, the reactions are withdrawn, "turn_completed" is recorded.
struct TurnFrame {
    // Shared with the spawned liveness task. Setting finished under its mutex tells that task the
    // turn is over.
    std::shared_ptr<TurnLivenessState> liveness = std::make_shared<TurnLivenessState>();
    pf::JoinHandle<void> liveness_task;
    ReactionCleanup reactions;
    TurnCompletionGuard completion;
    // Guards against a second release, since release is called explicitly and again by the
    // destructor.
    bool released = false;

    TurnFrame() = default;
    // Copying is deleted so that only one frame can release this turn's state.
    TurnFrame(const TurnFrame&) = delete;
    TurnFrame& operator=(const TurnFrame&) = delete;
    ~TurnFrame() { release(); }

    // The liveness task is stopped first, then reactions are withdrawn, then the completion is
    // recorded.
    void release() noexcept {
        if (released) return;
        released = true;
        {
            std::lock_guard lock(liveness->mutex);
            liveness->finished = true;
        }
        if (liveness_task) liveness_task.cancel();
        // release is noexcept and also runs from the destructor, so any throw from withdrawing
        // reactions is swallowed.
        try {
            reactions.release();
        } catch (...) {
            // Nothing to start the withdrawal on any more: the ids are dropped.
        }
        completion.release();
    }
};

// Only a thread scope has a root. Channel scopes and heartbeat turns give nullopt.
std::optional<std::string> thread_root_of(const std::optional<SessionScope>& scope) {
    if (!scope) return std::nullopt;
    if (const auto* thread = std::get_if<ThreadScope>(&*scope)) return thread->root_event_id;
    return std::nullopt;
}

void emit_turn_started(PooledAgent& agent, const std::optional<SessionScope>& scope,
                       const std::vector<std::string>& triggering) {
    if (!agent.process.observer) return;
    pf::json::array ids;
    for (const auto& id : triggering) ids.emplace_back(id);
    pf::json::object payload;
    // Turns without a scope are heartbeat turns.
    payload["source"] = scope ? "channel" : "heartbeat";
    if (auto root = thread_root_of(scope)) payload["threadRootEventId"] = *root;
    payload["triggeringEventIds"] = std::move(ids);
    observer_emit(*agent.process.observer, "turn_started", static_cast<std::uint64_t>(agent.index),
                  agent.process.observer_context, std::move(payload));
}

// Runs preparation, session resolution, the initial message, prompt assembly and the prompt, in
// that order. Any phase that fails ends the turn early. session_id is filled once the session is
// resolved, so the caller can publish metrics for a turn that ends after that point.
boost::asio::awaitable<TurnEnding> run_phases(PooledAgent& agent, const TurnArgs& args, const TurnIdentity& identity,
                                              TurnFrame& frame, std::optional<std::string>& session_id) {
    const HarnessRuntime& runtime = *args.runtime;
    const std::optional<SessionScope> scope =
        args.batch ? std::optional<SessionScope>(args.batch->scope) : std::nullopt;

    auto prepared = co_await prepare_turn(agent, runtime, scope);
    if (!prepared)
        co_return TurnEnding{std::move(prepared.error()), TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
    TurnPreparation& prep = *prepared;

    auto session = co_await resolve_turn_session(agent, runtime, scope, prep, identity, *frame.liveness);
    if (!session) co_return std::move(session.error());
    session_id = session->session_id;

    if (auto ended = co_await send_initial_message(agent, runtime, scope, *session, prep, identity))
        co_return std::move(*ended);

    auto assembled =
        co_await assemble_turn_prompt(agent, args.runtime, args.batch, args.prompt_text, prep, *session, args.author_check);
    if (!assembled) co_return std::move(assembled.error());

    // Reactions are added only once the prompt is assembled, so a turn that ends earlier adds
    // none.
    frame.reactions.start_adds();
    co_return co_await run_turn_prompt(agent, runtime, scope, std::move(assembled->delivery), args.batch);
}

}  // namespace

// An edit reacts on the event it edits, so that id is used when present. Otherwise the event's own
// id is used.
std::vector<std::string> reaction_target_ids(const std::vector<BatchEntry>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto& entry : events) {
        auto target = edit_target_id(entry.event);
        out.push_back(target ? std::move(*target) : entry.event.id.to_hex());
    }
    return out;
}

std::vector<std::string> triggering_event_ids(const std::vector<BatchEntry>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto& entry : events) out.push_back(entry.event.id.to_hex());
    return out;
}

// Owns the agent for the whole turn. The start phase sets the observer context, clears the turn
// marker, emits "turn_started", spawns the liveness task, and sets up reactions and the completion
// guard. run_phases runs next. Then metrics are published, the completion is posted with the agent
// and any batch to hand back, and the frame is released.
boost::asio::awaitable<void> run_prompt_task(TurnArgs args) {
    PooledAgent agent = std::move(args.agent);
    const std::shared_ptr<const HarnessRuntime> runtime = args.runtime;
    pf::Clock& clock = *agent.process.clock;

    // The start phase.
    const std::optional<SessionScope> scope =
        args.batch ? std::optional<SessionScope>(args.batch->scope) : std::nullopt;
    const TurnOrigin origin = scope ? TurnOrigin::channel(*scope) : TurnOrigin::heartbeat();
    TurnIdentity identity;
    identity.turn_id = args.turn_id;
    identity.started_at = pf::format_rfc3339(clock.wall_now());
    if (args.batch) identity.channel = args.batch->channel_id;

    ObserverContext context;
    if (identity.channel) context.channel_id = identity.channel->to_string();
    context.turn_id = identity.turn_id;
    context.started_at = identity.started_at;
    set_turn_context(agent, context);
    // The marker is cleared so that only resolve_turn_session sets it for this turn.
    agent.session_tables.turn_marker.reset();
    agent.process.thread_root_event_id = thread_root_of(scope);
    const std::vector<std::string> triggering =
        args.batch ? triggering_event_ids(args.batch->events) : std::vector<std::string>{};
    emit_turn_started(agent, scope, triggering);

    TurnFrame frame;
    TurnLivenessSettings liveness;
    liveness.feed = agent.process.observer;
    liveness.agent_index = agent.index;
    liveness.context = context;
    liveness.thread_root = thread_root_of(scope);
    liveness.interval = runtime->turn_liveness;
    liveness.start = clock.now();
    // The liveness task runs on the agent's executor until the frame's release marks the turn
    // finished and cancels it.
    frame.liveness_task = pf::spawn(agent.process.executor, turn_liveness_task(std::move(liveness), frame.liveness, clock));
    // Reactions exist only for batch turns with a relay client.
    if (args.batch && runtime->relay_api)
        frame.reactions =
            ReactionCleanup(reaction_target_ids(args.batch->events), *runtime->relay_api, agent.process.executor);
    frame.completion = TurnCompletionGuard(agent.process.observer, agent.index, identity.turn_id, identity.channel);
    agent.turn_signals = std::move(args.control_rx);

    std::optional<std::string> session_id;
    TurnEnding ending = co_await run_phases(agent, args, identity, frame, session_id);
    // A turn that ended before its prompt ran still holds its steer mailbox: dropping it closes the
    // steers waiting there, so each is reported unanswered now rather than at the next dispatch.
    agent.process.steer_rx.reset();

    // Metrics are published only when the ending carries a stop reason and a session was resolved.
    if (ending.metrics && session_id) {
        std::optional<TurnUsageSample> sample = clone_turn_sets(agent.process);
        co_await publish_turn_metrics(std::move(sample), *runtime, *session_id, identity.turn_id, identity.channel,
                                      *ending.metrics);
    }
    // batch_to_hand_back decides from the ending whether the batch goes back.
    auto batch = batch_to_hand_back(*runtime, ending, std::move(args.batch));
    post_turn_completion(args.completion_tx, identity.turn_id, std::move(agent), origin, std::move(batch),
                         std::move(ending.outcome));
    // Released after the completion is posted. If the coroutine is dropped first, the frame's
    // destructor does the same release.
    frame.release();
}

// Captures the runtime and author check once. Each launch then builds TurnArgs from its own agent,
// batch, sender, control and turn id, leaving the third field empty.
TurnStarter turn_starter(std::shared_ptr<const HarnessRuntime> runtime,
                         std::shared_ptr<const TurnAuthorCheck> author_check) {
    return [runtime = std::move(runtime), author_check = std::move(author_check)](TurnLaunch l) {
        return run_prompt_task(TurnArgs{std::move(l.agent), std::move(l.batch), std::nullopt, runtime,
                                        std::move(l.result_sender), std::move(l.control), std::move(l.turn_id),
                                        author_check});
    };
}

}  // namespace zorv::acp
