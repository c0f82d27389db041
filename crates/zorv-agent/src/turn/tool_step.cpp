/*
 * Runs one model step's tool calls and appends one tool message per call to the history, in call
 * order. ToolStep announces each call to the client; load_skill calls run at once under the tool
 * timeout, unknown tools fail at once, and MCP-routed calls are deferred. The deferred calls then
 * run together in a TaskSet, each through authorize_and_call_tool, which waits for a ToolLimiter
 * permit, asks for permission and calls the server under the timeout. Tasks write their outcomes
 * by call index into a shared, mutex-guarded ToolResults, and ToolStep moves each one into its
 * slots when that task's exit is seen. On cancel, the step closes the limiter, drains the tasks
 * for a bounded time, and fills every empty slot with a cancelled error.
 */
#include "tool_step.hpp"

#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/select.hpp>

#include <unordered_map>

#include <boost/json.hpp>

#include "config/agent_log.hpp"
#include "builtin.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;

// The executor is left unset here, so the step falls back to the executor of the coroutine it runs
// on.
ToolStepInput tool_step_input(TurnContext& ctx) {
    ToolStepInput in;
    in.session_id = ctx.session_id;
    in.protocol_version = ctx.protocol_version;
    const AgentConfig& config = ctx.state->config;
    in.max_parallel_tools = config.max_parallel_tools;
    in.tool_timeout = config.tool_timeout;
    in.max_tool_result_text_bytes = config.max_tool_result_text_bytes;
    in.mcp = ctx.mcp;
    in.skills = ctx.skills;
    in.outbound = ctx.outbound;
    in.permissions = ctx.state->permissions;
    in.cancel = ctx.cancel;
    in.clock = ctx.state->clock;
    return in;
}

ToolResult error_tool_result(std::string text, std::string tool_call_id) {
    ToolResult r;
    r.tool_call_id = std::move(tool_call_id);
    r.content.emplace_back(TextPart{std::move(text)});
    r.is_error = true;
    return r;
}

// A string outcome becomes an error result under the call's id; a ToolResult passes through with
// the id it already carries.
ToolResult tool_outcome_result(const ToolCall& call, ToolOutcome outcome) {
    if (auto* r = std::get_if<ToolResult>(&outcome)) return std::move(*r);
    return error_tool_result(std::move(std::get<std::string>(outcome)), call.id);
}

void append_tool_results(std::vector<ChatMessage>& history, const std::vector<ToolCall>& calls,
                         std::vector<std::optional<ToolResult>>& slots) {
    // Writes one tool message per call, in call order. An empty slot, or a missing one, becomes an
    // internal error. The slots are moved from.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::optional<ToolResult> slot = i < slots.size() ? std::move(slots[i]) : std::nullopt;
        ToolResult r = slot ? std::move(*slot) : error_tool_result("internal error: missing result", calls[i].id);
        // Every error result, whatever its source, gets the reflection hint as an extra text part.
        if (r.is_error) r.content.emplace_back(TextPart{std::string(kReflectionHint)});
        history.emplace_back(std::in_place_type<ToolMessage>, std::move(r));
    }
}

// A call's updates to the client go from pending (tool_call) to in_progress, and end as completed
// or failed.
asio::awaitable<void> send_tool_call_in_progress(OutboundSender& tx, std::string_view session_id,
                                                 std::string_view tool_call_id) {
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "in_progress";
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

asio::awaitable<void> send_tool_call_completed(OutboundSender& tx, std::string_view session_id,
                                               std::string_view tool_call_id, const ToolResult& result) {
    json::object text;
    text["type"] = "text";
    text["text"] = join_part_texts(result.content);
    json::object item;
    item["type"] = "content";
    item["content"] = std::move(text);
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "completed";
    update["content"] = json::array{std::move(item)};
    // An error result is still sent as completed; isError lets the client tell it apart from a
    // success.
    update["rawOutput"] = json::object{{"isError", result.is_error}};
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

asio::awaitable<void> send_tool_call_failed(OutboundSender& tx, std::string_view session_id,
                                            std::string_view tool_call_id, std::string_view error) {
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "failed";
    update["rawOutput"] = json::object{{"error", error}};
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

asio::awaitable<void> send_tool_call_announced(OutboundSender& tx, std::string_view session_id, const ToolCall& call) {
    json::object update;
    update["sessionUpdate"] = "tool_call";
    update["toolCallId"] = call.id;
    update["title"] = call.name;
    update["kind"] = "other";
    update["status"] = "pending";
    // The arguments are shown as the model gave them, before any permission is asked.
    update["rawInput"] = call.arguments;
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

namespace {

constexpr std::string_view kAgentTarget = "zorv_agent::agent";
constexpr std::string_view kCancelledText = "cancelled";

// Example: a 30-second limit gives "tool: timeout after 30s. ...".
std::string tool_timeout_text(std::chrono::seconds limit) {
    return "tool: timeout after " + std::to_string(limit.count()) + "s. The command took too long. Try a faster approach.";
}

bool routes_to_mcp(const ToolStepInput& in, const std::string& name) {
    // Without MCP state nothing routes there, and such calls fail as unknown tools.
    if (!in.mcp) return false;
    const auto it = in.mcp->routes.find(name);
    // Tools whose own name starts with "_" serve the hooks and are never the model's to call.
    return it != in.mcp->routes.end() && !it->second.tool_name.starts_with("_");
}

// The outcomes of one step's MCP tasks by position, written by the tasks as they end.
struct ToolResults {
    std::mutex mutex;
    // One slot per call, though only deferred indexes are written. The step and each task hold the
    // struct by shared_ptr.
    std::vector<std::optional<ToolOutcome>> by_index;
};

class ToolStep {
public:
    // slots_ starts with one empty slot per call. It is built from calls_, which the member order
    // initializes first.
    ToolStep(ToolStepInput input, std::vector<ToolCall> calls, CancelFlag::Receiver cancel)
        : in_(std::move(input)), calls_(std::move(calls)), cancel_(std::move(cancel)), slots_(calls_.size()) {
        deferred_.reserve(calls_.size());
    }

    asio::awaitable<ToolStepOutcome> run(std::vector<ChatMessage>& history) {
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            // Checked before each announcement, so no call after a cancel is announced.
            if (cancel_.get()) co_return co_await cancelled_while_announcing(i, history);
            co_await announce_and_route(i);
        }
        // finish runs even when no MCP call was deferred; it then has nothing to fill.
        if (!deferred_.empty()) co_await run_concurrent_pass();
        co_await finish();
        append_tool_results(history, calls_, slots_);
        // Reads the flag at the end, so a cancel raised after every tool finished still reports
        // Cancelled.
        co_return cancel_.get() ? ToolStepOutcome::Cancelled : ToolStepOutcome::Continue;
    }

private:
    asio::awaitable<void> announce_and_route(std::size_t i) {
        const ToolCall& call = calls_[i];
        co_await send_tool_call_announced(in_.outbound, in_.session_id, call);
        if (call.name == kLoadSkillToolName) {
            co_await send_tool_call_in_progress(in_.outbound, in_.session_id, call.id);
            ToolOutcome outcome = co_await run_load_skill(call);
            if (auto* r = std::get_if<ToolResult>(&outcome)) {
                // Stamped with the call's id before it is reported and stored.
                r->tool_call_id = call.id;
                co_await send_tool_call_completed(in_.outbound, in_.session_id, call.id, *r);
                slots_[i] = std::move(*r);
            } else {
                std::string& text = std::get<std::string>(outcome);
                co_await send_tool_call_failed(in_.outbound, in_.session_id, call.id, text);
                slots_[i] = error_tool_result(std::move(text), call.id);
            }
        } else if (routes_to_mcp(in_, call.name)) {
            deferred_.push_back(i);
        } else {
            const std::string text = "unknown tool: " + call.name;
            co_await send_tool_call_failed(in_.outbound, in_.session_id, call.id, text);
            slots_[i] = error_tool_result(text, call.id);
        }
    }

    // `load_skill` as a task of its own under the tool time limit and the cancel flag, as an MCP
    // call is: its file work may be stuck, and the turn must still end.
    asio::awaitable<ToolOutcome> run_load_skill(const ToolCall& call) {
        // Uses the executor given in the input if any, else this coroutine's own.
        asio::any_io_executor ex = in_.executor;
        if (!ex) ex = co_await asio::this_coro::executor;
        auto task = platform::spawn(ex, load_skill(call.arguments, in_.skills));
        const auto deadline = platform::later_by(in_.clock->now(), in_.tool_timeout);
        bool cancellable = true;  // until every sender of the flag is gone
        std::optional<ToolOutcome> outcome;
        while (!outcome) {
            // Checked before each wait, so a flag already raised ends the loop without waiting.
            if (cancellable && cancel_.get()) {
                outcome.emplace(std::string(kCancelledText));
                break;
            }
            // The first of three events decides: the task ending, a change of the flag (watched
            // only while cancellable), or the deadline.
            auto ev = co_await platform::select(task.join_branch(), platform::when(cancellable, cancel_.changed_branch()),
                                                platform::DeadlineBranch(*in_.clock, deadline));
            if (ev.index() == 0) {
                auto& joined = std::get<0>(ev);
                if (joined) {
                    outcome.emplace(std::in_place_type<ToolResult>, std::move(*joined));
                } else {
                    // A task that threw counts as cancelled for the model; the reason goes only to
                    // the log.
                    detail::log_record(detail::Level::Warn, kAgentTarget,
                                       "tool task join error: " + platform::exception_message(joined.error()));
                    outcome.emplace(std::string(kCancelledText));
                }
            } else if (ev.index() == 1) {
                // False means every sender is gone. The flag is no longer watched, and only the
                // task and the deadline can end the loop.
                cancellable = std::get<1>(ev);
            } else {
                outcome.emplace(tool_timeout_text(in_.tool_timeout));
            }
        }
        // A task still running after a cancel or timeout is cancelled, not awaited.
        if (!task.finished()) task.cancel();
        co_return std::move(*outcome);
    }

    asio::awaitable<ToolStepOutcome> cancelled_while_announcing(std::size_t at, std::vector<ChatMessage>& history) {
        // Empty slots before `at` are deferred MCP calls that were announced but never started, so
        // they get a failed update. Calls from `at` on were never announced and only get a
        // cancelled result in the history.
        for (std::size_t j = 0; j < calls_.size(); ++j) {
            if (slots_[j]) continue;
            if (j < at) co_await send_tool_call_failed(in_.outbound, in_.session_id, calls_[j].id, kCancelledText);
            slots_[j] = error_tool_result(std::string(kCancelledText), calls_[j].id);
        }
        append_tool_results(history, calls_, slots_);
        co_return ToolStepOutcome::Cancelled;
    }

    asio::awaitable<void> run_concurrent_pass() {
        asio::any_io_executor ex = in_.executor;
        if (!ex) ex = co_await asio::this_coro::executor;
        tasks_.emplace(ex);
        // A fresh limiter for each step, so max_parallel_tools bounds how many of this step's
        // calls run at once.
        limiter_ = std::make_shared<ToolLimiter>(in_.max_parallel_tools);
        results_ = std::make_shared<ToolResults>();
        results_->by_index.resize(calls_.size());
        for (std::size_t i : deferred_) {
            ToolCallTask t(cancel_);
            t.session_id = in_.session_id;
            t.call = calls_[i];
            t.index = i;
            t.tool_timeout = in_.tool_timeout;
            t.text_budget = in_.max_tool_result_text_bytes;
            t.limiter = limiter_;
            t.outbound = in_.outbound;
            t.permissions = in_.permissions;
            t.mcp = in_.mcp;
            t.protocol_version = in_.protocol_version;
            t.clock = in_.clock;
            // Each task keeps `results` alive itself, so its write stays valid even if the task
            // ends after the step has moved on.
            const std::uint64_t id = tasks_->spawn([t = std::move(t), results = results_]() mutable -> asio::awaitable<void> {
                const std::size_t index = t.index;
                ToolOutcome outcome = co_await authorize_and_call_tool(std::move(t));
                std::lock_guard lock(results->mutex);
                results->by_index[index] = std::move(outcome);
            });
            // Maps the TaskSet id back to the call index for on_task_exit.
            task_index_[id] = i;
        }
        // The number of task exits not yet seen; both wait loops end when it reaches zero.
        outstanding_ = deferred_.size();

        if (cancel_.get()) co_return co_await drain();
        while (outstanding_ > 0) {
            auto ev = co_await platform::select(cancel_.changed_branch(), tasks_->next_branch());
            // Any wake of the cancel branch starts the drain.
            if (ev.index() == 0) co_return co_await drain();
            on_task_exit(std::get<1>(ev), "tool task join error: ");
        }
    }

    asio::awaitable<void> drain() {
        // After close, every task still waiting for a permit gets none and reports cancelled, so
        // only calls already past the limiter remain to be waited for.
        limiter_->close();
        const auto deadline = platform::later_by(in_.clock->now(), kCancelDrain);
        while (outstanding_ > 0) {
            auto ev = co_await platform::select(tasks_->next_branch(), platform::DeadlineBranch(*in_.clock, deadline));
            if (ev.index() == 1) {
                // The remaining tasks are cancelled with their slots left empty; finish then marks
                // them cancelled.
                tasks_->cancel_all();
                detail::log_record(detail::Level::Warn, kAgentTarget, "cancel drain timed out; aborting remaining tasks");
                co_return;
            }
            on_task_exit(std::get<0>(ev), "tool task join error (drain): ");
        }
    }

    void on_task_exit(const platform::TaskExit& exit, std::string_view join_error) {
        // Counted down before the lookup, so an unknown id still ends one wait.
        --outstanding_;
        const auto it = task_index_.find(exit.id);
        if (it == task_index_.end()) return;
        const std::size_t i = it->second;
        // A task that threw leaves its slot empty, and finish reports it as cancelled.
        if (!exit.ok()) {
            detail::log_record(detail::Level::Warn, kAgentTarget,
                               std::string(join_error) + platform::exception_message(exit.error));
            return;
        }
        std::optional<ToolOutcome> outcome;
        {
            std::lock_guard lock(results_->mutex);
            // Taken under the mutex because the tasks write by_index from their own coroutines.
            outcome = std::move(results_->by_index[i]);
        }
        // A slot that is already filled is never overwritten.
        if (outcome && !slots_[i]) slots_[i] = tool_outcome_result(calls_[i], std::move(*outcome));
    }

    asio::awaitable<void> finish() {
        // Deferred calls still without a result get a cancelled error and a failed update.
        for (std::size_t i : deferred_) {
            if (slots_[i]) continue;
            slots_[i] = error_tool_result(std::string(kCancelledText), calls_[i].id);
            co_await send_tool_call_failed(in_.outbound, in_.session_id, calls_[i].id, kCancelledText);
        }
        // Cancels whatever is left in the TaskSet, so no task runs on past the step.
        if (tasks_) tasks_->cancel_all();
    }

    ToolStepInput in_;
    std::vector<ToolCall> calls_;
    CancelFlag::Receiver cancel_;
    std::vector<std::optional<ToolResult>> slots_;
    std::vector<std::size_t> deferred_;
    std::optional<platform::TaskSet> tasks_;
    std::shared_ptr<ToolLimiter> limiter_;
    std::shared_ptr<ToolResults> results_;
    std::unordered_map<std::uint64_t, std::size_t> task_index_;
    std::size_t outstanding_ = 0;
};

}  // namespace

asio::awaitable<ToolStepOutcome> run_tool_step(ToolStepInput input, std::vector<ToolCall> calls,
                                               std::vector<ChatMessage>& history) {
    // A turn without a cancel flag gets one nobody raises; its sender must outlive the step.
    auto [never_tx, never_rx] = CancelFlag::make(false);
    // Either way the step gets a receiver, so nothing below has to check for a missing flag.
    CancelFlag::Receiver cancel = input.cancel ? *input.cancel : never_rx;
    ToolStep step(std::move(input), std::move(calls), std::move(cancel));
    co_return co_await step.run(history);
}

// ---------------------------------------------------------------------------------------------
// The limiter and one MCP call's task

ToolLimiter::Permit::~Permit() {
    // A permit with no owner gives nothing back.
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    ++owner_->permits_;
    // Every waiter is woken; each retries try_acquire, and those that miss wait again.
    owner_->waiters_.notify_all();
}

// Three results: the outer nullopt means no permit is free now; an inner empty optional means the
// limiter is closed; otherwise a Permit that keeps the limiter alive through shared_from_this, so
// the limiter must be owned by a shared_ptr.
std::optional<std::optional<ToolLimiter::Permit>> ToolLimiter::try_acquire() {
    std::lock_guard lock(mutex_);
    // Closed wins over free permits, so no new call starts after a drain begins.
    if (closed_) return std::optional<Permit>();
    if (permits_ == 0) return std::nullopt;
    --permits_;
    return std::optional<Permit>(Permit(shared_from_this()));
}

asio::awaitable<std::optional<ToolLimiter::Permit>> ToolLimiter::acquire() {
    if (auto r = try_acquire()) co_return std::move(*r);
    auto waker = platform::Waker::make();
    struct Registration {
        ToolLimiter* owner;
        platform::Waker* w;
        ~Registration() {
            std::lock_guard lock(owner->mutex_);
            owner->waiters_.remove(w);
        }
    };
    {
        std::lock_guard lock(mutex_);
        // Registered before the retry below, so a release between the first try and the wait still
        // wakes this waker.
        waiters_.add(waker);
    }
    // Removes the waker on every exit, including a throw.
    Registration registration{this, waker.get()};
    for (;;) {
        if (auto r = try_acquire()) co_return std::move(*r);
        // A wait error is thrown out of the task, and on_task_exit logs it.
        if (auto ec = co_await waker->wait()) throw boost::system::system_error(ec);
    }
}

void ToolLimiter::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.notify_all();
}

namespace {

// Sends the failed update and returns the same text as the outcome, so the client and the history
// agree.
asio::awaitable<ToolOutcome> report_failed(ToolCallTask& t, std::string text) {
    co_await send_tool_call_failed(t.outbound, t.session_id, t.call.id, text);
    co_return ToolOutcome(std::in_place_type<std::string>, std::move(text));
}

// The call's outcome under the tool timeout.
asio::awaitable<ToolOutcome> call_under_timeout(ToolCallTask& t) {
    auto call = call_mcp_tool(t.mcp, t.call.name, json::value(t.call.arguments), t.call.id, t.total_budget,
                              t.text_budget, t.cancel);
    // Empty when the timeout fired first.
    auto timed = co_await platform::with_timeout(*t.clock, t.tool_timeout, std::move(call));
    if (timed) {
        auto& r = *timed;
        if (r) co_return ToolOutcome(std::in_place_type<ToolResult>, std::move(*r));
        // A cancel reported by the MCP side maps to the plain cancelled text.
        if (r.error().kind == AgentError::Kind::Cancelled) co_return ToolOutcome(std::string(kCancelledText));
        co_return ToolOutcome(fmt_agent_error(r.error()));
    }
    // After a timeout, a raised flag takes precedence, so a cancel is not reported as a timeout.
    if (t.cancel.get()) co_return ToolOutcome(std::string(kCancelledText));
    // On a real timeout, the server behind the tool is killed, since its call may still be
    // running.
    if (auto server = server_for_tool(*t.mcp, t.call.name)) kill_server(*t.mcp, *server, "tool timeout");
    co_return ToolOutcome(tool_timeout_text(t.tool_timeout));
}

}  // namespace

asio::awaitable<ToolOutcome> authorize_and_call_tool(ToolCallTask t) {
    // The permit comes first, so at most max_parallel_tools calls are asking permission or running
    // at any time.
    auto permit = co_await t.limiter->acquire();
    // No permit means a drain closed the limiter.
    if (!permit) co_return co_await report_failed(t, std::string(kCancelledText));
    // The arguments are a JSON object by construction of ToolCall, so they always pass the check.

    auto decision = co_await request_tool_permission(t.session_id, t.permissions, t.outbound, t.call, t.cancel,
                                                     t.protocol_version);
    if (std::holds_alternative<PermissionCancelled>(decision))
        co_return co_await report_failed(t, std::string(kCancelledText));
    if (auto* refused = std::get_if<PermissionRefused>(&decision))
        co_return co_await report_failed(t, std::move(refused->text));
    // Rechecked because the permission request may have waited a long time.
    if (t.cancel.get()) co_return co_await report_failed(t, std::string(kCancelledText));

    co_await send_tool_call_in_progress(t.outbound, t.session_id, t.call.id);
    // Starts as cancelled, so a flag raised right after the in_progress update skips the call.
    ToolOutcome outcome{std::string(kCancelledText)};
    if (!t.cancel.get()) outcome = co_await call_under_timeout(t);
    if (auto* result = std::get_if<ToolResult>(&outcome)) {
        co_await send_tool_call_completed(t.outbound, t.session_id, t.call.id, *result);
    } else {
        co_await send_tool_call_failed(t.outbound, t.session_id, t.call.id, std::get<std::string>(outcome));
    }
    co_return outcome;
}

}  // namespace zorv::agent
