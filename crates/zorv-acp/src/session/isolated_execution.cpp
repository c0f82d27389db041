/*
 * Runs one prompt in a newly spawned agent process and reports how it ended. First it checks for
 * cancellation and works out a deadline. Then it spawns the process and races its initialize call
 * against cancel and the deadline. Next prepare_isolated_session runs isolated_work as a task,
 * which opens a session and sends the prompt, racing it the same way. The session id written
 * through `session_slot` lets a cancelled or timed-out run send a bounded cancel clean-up, which
 * an optional `hurry` signal can cut short. After a successful spawn, every return path kills the
 * process.
 */
#include <zorv/acp/session/isolated_execution.hpp>
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/session/session_config.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;

namespace {

// Tag types that name which branch of a select_beside race won; the returned variant holds one of
// them, checked with get_if or holds_alternative.
struct CancelFired {
    std::optional<std::monostate> value;
};
struct DeadlineFired {};
struct Hurried {
    std::optional<std::monostate> value;
};
struct CleanedUp {
    // Carries the clean-up task's join outcome; only its arrival matters, not its value.
    pf::JoinHandle<AcpResult<StopReason>>::Outcome outcome;
};
struct WorkDone {
    pf::JoinHandle<AcpResult<StopReason>>::Outcome outcome;
};

// Fetches core memory, opens a session, then sends one prompt. `session_slot` is set as soon as
// the open succeeds, before the prompt goes out, so the caller still knows the session if this
// task is stopped mid-prompt.
asio::awaitable<AcpResult<StopReason>> isolated_work(PooledAgent& agent, const HarnessRuntime& runtime,
                                                     std::string prompt, Duration time_limit,
                                                     std::optional<std::string>& session_slot) {
    Clock& clock = *agent.process.clock;
    std::optional<std::string> core_memory;
    // Core memory is fetched only when memory is enabled and an owner key is present; otherwise no
    // core-memory section is sent.
    if (runtime.memory && runtime.owner_pubkey) {
        auto fetched = co_await pf::with_timeout(clock, kCoreFetchLimit,
                                                 runtime.core_memory->fetch_core_memory_section(*runtime.owner_pubkey));
        // An empty result means kCoreFetchLimit elapsed; the turn goes on without the section
        // instead of failing.
        if (fetched) core_memory = std::move(*fetched);
        else ZORV_WARN("zorv_acp::pool", "core fetch timed out \u2014 emitting no section");
    }

    // Passing false means not the project home, so resolve_turn_settings trims the projects part
    // of the base prompt to its short form.
    auto settings = resolve_turn_settings(runtime, false);
    std::optional<std::string> goals = runtime.layer0_goals ? reload_layer0_goals(*runtime.layer0_goals) : std::nullopt;

    OpenSessionRequest open;
    open.texts.base_prompt = settings.base_prompt;
    open.texts.system_prompt = settings.live_texts.system_prompt;
    open.texts.team_instructions = settings.live_texts.team_instructions;
    open.texts.layer0_goals = goals;
    open.texts.core_memory = core_memory;
    auto opened = co_await open_agent_session(agent, runtime, std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Written only on a successful open; on failure the slot stays empty and no cancel clean-up is
    // attempted.
    session_slot = opened->session_id;

    // The message reads the texts again, as a turn would.
    auto message_settings = resolve_turn_settings(runtime, false);
    std::optional<std::string> message_goals =
        runtime.layer0_goals ? reload_layer0_goals(*runtime.layer0_goals) : std::nullopt;
    StandingSections sections;
    sections.base = message_settings.base_prompt;
    sections.agent_instructions = message_settings.live_texts.system_prompt;
    sections.team_instructions = message_settings.live_texts.team_instructions;
    // Goals go in as `extra`, which render_standing_sections adds verbatim without a tag.
    sections.extra = message_goals;
    // The core memory fetched above is reused, not fetched a second time.
    sections.core_memory = core_memory;
    // In mode 2 prepend_standing_sections returns the prompt unchanged, so the sections reach the
    // agent only through the session's opening texts; in mode 1 they are also placed before the
    // prompt.
    std::string message = prepend_standing_sections(isolated_delivery_mode(agent), sections, std::move(prompt));

    // The send is bounded both by the runtime's idle timeout and by the overall `time_limit`.
    co_return co_await send_prompt(agent.process, runtime.idle_timeout, time_limit, opened->session_id,
                                   std::move(message));
}

// The cancelled prompt's clean-up, cut short once `hurry` is raised.
asio::awaitable<void> clean_up_unless_hurried(AgentProcess& agent, std::string session_id, Clock::time_point bound,
                                              std::optional<CancelReceiver>& hurry) {
    // Runs the clean-up as a task so it can be raced against `hurry` and stopped early.
    auto cleanup = pf::spawn(agent.executor, cancel_with_cleanup(agent, std::move(session_id), bound));
    auto idle = pf::OneShot<std::monostate>::make();
    // With no hurry receiver, `source` is bound to a local one-shot that nothing sends on; `open`
    // being false keeps that branch disabled.
    CancelReceiver& source = hurry ? *hurry : idle.second;
    bool open = hurry.has_value();
    for (;;) {
        auto ev = co_await pf::select_beside(cleanup, pf::tagged<Hurried>(pf::when(open, source.recv_branch())),
                                                      pf::tagged<CleanedUp>(cleanup.join_branch()));
        auto* hurried = std::get_if<Hurried>(&ev);
        // Any event other than Hurried means the clean-up task has finished.
        if (!hurried) co_return;
        // The hurry branch is disabled after it fires once, so it is never polled again.
        open = false;
        // An empty value carries no hurry signal, so the loop goes back to waiting for the
        // clean-up alone.
        if (!hurried->value) continue;
        // A real hurry signal stops the clean-up and waits for the task to end before returning.
        co_await pf::stop_and_join(cleanup);
        co_return;
    }
}

}  // namespace

// Returns 2 when standing sections need not be put before the prompt text, else 1. Two fixed agent
// names always get 2, and one name gets 2 only when its system prompt extension is Supported. Any
// other agent is judged by protocol version; an unknown agent on protocol 1 gets 1.
std::uint8_t isolated_delivery_mode(const PooledAgent& agent) {
    if (agent.name == "@agentclientprotocol/claude-agent-acp" || agent.name == "pelto-pi-acp") return 2;
    if (agent.name == "wenlo") return agent.system_prompt_extension == SystemPromptExtension::Supported ? 2 : 1;
    return agent.protocol_version >= 2 ? 2 : 1;
}

asio::awaitable<IsolatedTurnOutcome> prepare_isolated_session(PooledAgent& agent, const HarnessRuntime& runtime,
                                                              std::string prompt, Duration time_limit,
                                                              CancelReceiver& cancel, Clock::time_point deadline,
                                                              std::optional<std::string>& session_slot) {
    Clock& clock = *agent.process.clock;
    IsolatedTurnOutcome out;
    // A cancel already waiting is consumed and a default-constructed outcome is returned without
    // starting any work.
    if (cancel.recv_branch().try_take()) co_return out;
    // A deadline already passed returns DeadlinePassed before anything is spawned.
    if (clock.now() >= deadline) {
        out.kind = IsolatedTurnOutcome::Kind::DeadlinePassed;
        co_return out;
    }
    // The work runs as a task so that it can be raced; when it loses it is stopped and awaited
    // before this returns, so the agent is never used by two at once.
    auto task = pf::spawn(agent.process.executor,
                          isolated_work(agent, runtime, std::move(prompt), time_limit, session_slot));
    // Three-way race: cancel signal, deadline, or the work task finishing first.
    auto ev = co_await pf::select_beside(task, pf::tagged<CancelFired>(cancel.recv_branch()),
                                               pf::tagged<DeadlineFired>(pf::deadline_at(clock, deadline)),
                                               pf::tagged<WorkDone>(task.join_branch()));
    if (auto* done = std::get_if<WorkDone>(&ev)) {
        out.kind = IsolatedTurnOutcome::Kind::Finished;
        // If the task ended by an exception instead of a value, the exception message becomes a
        // protocol error.
        if (done->outcome) out.finished = std::move(*done->outcome);
        else out.finished = std::unexpected(AcpError::protocol(pf::exception_message(done->outcome.error())));
        co_return out;
    }
    // Only CancelFired or DeadlineFired can reach here; anything not a cancel is treated as the
    // deadline.
    out.kind = std::holds_alternative<CancelFired>(ev) ? IsolatedTurnOutcome::Kind::Cancelled
                                                       : IsolatedTurnOutcome::Kind::DeadlinePassed;
    co_await pf::stop_and_join(task);
    co_return out;
}

asio::awaitable<IsolatedOutcome> run_isolated_execution(Executor ex, Duration time_limit, const AgentLaunch& launch,
                                                        const HarnessRuntime& runtime, std::string prompt,
                                                        CancelReceiver cancel, Clock& clock,
                                                        std::optional<CancelReceiver> hurry) {
    using Kind = IsolatedOutcome::Kind;
    IsolatedOutcome out;
    // A cancel already waiting returns Cancelled before any process is spawned.
    if (cancel.recv_branch().try_take()) {
        out.kind = Kind::Cancelled;
        co_return out;
    }
    // If later_by yields no value, the deadline becomes time_point::max, so only cancel or
    // finished work can end the races.
    const auto deadline = pf::later_by(clock.now(), time_limit).value_or(Clock::time_point::max());

    auto spawned = spawn_agent_process(ex, agent_launch_spec(launch), clock);
    if (!spawned) {
        // Spawn failure leaves the kind at its default and reports the reason in `text`.
        out.text = "agent_spawn_failed";
        co_return out;
    }

    auto init = co_await initialize_with_deadline(*spawned, cancel, deadline);
    // Fails when the race was not won by initialize, when there is no initialize result, or when
    // the initialize call itself returned an error.
    if (init.kind != InitializeRace::Initialized || !init.initialized || !*init.initialized) {
        if (init.kind == InitializeRace::Cancelled) out.kind = Kind::Cancelled;
        else if (init.kind == InitializeRace::DeadlineReached) out.kind = Kind::TimedOut;
        else out.text = "agent_initialize_failed";
        // The process is killed before any early return so it does not outlive the run.
        co_await kill_agent_process(*spawned);
        co_return out;
    }

    PooledAgent agent(std::move(*spawned));
    // Name and protocol version from the initialize response later decide isolated_delivery_mode.
    agent.name = agent_info_name(**init.initialized);
    agent.protocol_version = agent_protocol_version_of(**init.initialized);
    agent.desired_model = launch.model;
    agent.startup_effort = launch.effort_level;

    std::optional<std::string> session_id;
    auto turn = co_await prepare_isolated_session(agent, runtime, std::move(prompt), time_limit, cancel, deadline,
                                                  session_id);
    switch (turn.kind) {
    case IsolatedTurnOutcome::Kind::Cancelled: out.kind = Kind::Cancelled; break;
    case IsolatedTurnOutcome::Kind::DeadlinePassed: out.kind = Kind::TimedOut; break;
    case IsolatedTurnOutcome::Kind::Finished: {
        const auto& r = *turn.finished;
        if (r) {
            // An agent-reported Cancelled stop maps to Cancelled; any other stop reason is
            // Completed, with the reason's text.
            if (*r == StopReason::Cancelled) out.kind = Kind::Cancelled;
            else {
                out.kind = Kind::Completed;
                out.text = std::string(to_string(*r));
            }
        } else if (r.error().kind == AcpErrorKind::IdleTimeout) {
            out.text = "agent_idle_timeout";
        } else if (r.error().kind == AcpErrorKind::HardTimeout) {
            out.kind = Kind::TimedOut;
        } else {
            out.text = "agent_execution_failed";
        }
        break;
    }
    }
    // Clean-up runs only for Cancelled or TimedOut runs that got as far as opening a session. For
    // example, a deadline passing mid-prompt gives TimedOut with a session id, so
    // cancel_with_cleanup runs, bounded by kIsolatedCancelWindow.
    if ((out.kind == Kind::Cancelled || out.kind == Kind::TimedOut) && session_id) {
        // Saturates to time_point::max like the main deadline.
        const auto bound = pf::later_by(clock.now(), kIsolatedCancelWindow).value_or(Clock::time_point::max());
        co_await clean_up_unless_hurried(agent.process, *session_id, bound, hurry);
    }
    // Reached on every path after initialize succeeded, so the process is always killed.
    co_await kill_agent_process(agent.process);
    co_return out;
}

}  // namespace zorv::acp
