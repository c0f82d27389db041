// The turn monitor: the only reader of the agent's output while a prompt runs. It routes the
// agent's messages, recognises the prompt's answer, keeps the idle and hard deadlines, and takes
// the turn's steer requests, writing each to the agent and answering its requester.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace jsonrpc = platform::jsonrpc;

namespace {

// Events of the run loop's select: an output line (empty once the agent's output ended), a steer
// request (empty once the steer channel closed), and the timer for the nearer deadline.
struct LineTaken_acp_monitor {
    std::optional<AgentLine> item;
};
struct SteerTaken {
    std::optional<SteerRequest> request;
};
struct PassTimer {};

// The one steer written and awaiting the agent's answer; `kind` decides how that answer is read,
// and `ack` carries the result back to the requester.
struct PendingSteer {
    jsonrpc::PendingRequest answer;
    SteerKind kind;
    pf::Reply<SteerAck> ack;
};

// The run's steer receiver. Dropped at the end of the run together with the requests still
// queued in it, so that their requesters see their answer channels close.
class SteerSource {
public:
    explicit SteerSource(std::optional<pf::Channel<SteerRequest>::Receiver> rx) : rx_(std::move(rx)) {}
    SteerSource(const SteerSource&) = delete;
    SteerSource& operator=(const SteerSource&) = delete;
    // Closing before draining stops senders from queueing requests after the drain has run.
    ~SteerSource() {
        if (!rx_) return;
        rx_->close();
        while (rx_->try_recv()) {
        }
    }
    bool present() const { return rx_.has_value(); }
    // The idle pair keeps its own sender alive, so its receiver neither fires nor reports a close.
    pf::Channel<SteerRequest>::RecvBranch branch() const { return rx_ ? rx_->recv_branch() : idle_.second.recv_branch(); }

private:
    std::optional<pf::Channel<SteerRequest>::Receiver> rx_;
    // A source that never fires stands in for a turn without a steer channel.
    std::pair<pf::Channel<SteerRequest>::Sender, pf::Channel<SteerRequest>::Receiver> idle_ =
        pf::Channel<SteerRequest>::bounded(1);
};

SteerAck ack_of(SteerAckKind kind, std::string text = {}, std::int64_t code = 0) {
    SteerAck a;
    a.kind = kind;
    a.text = std::move(text);
    a.code = code;
    return a;
}

// One monitor run's state and its steps.
class TurnMonitor {
public:
    // The prompt's id is registered in the pending table here, before `run` reads any line, so its
    // response is routed to `prompt_`.
    TurnMonitor(Duration idle_timeout, Clock::time_point hard_deadline, Duration renewal_interval, AgentProcess& conn,
                std::string session_id, std::uint64_t prompt_id, std::uint32_t check_in_limit)
        : idle_timeout_(idle_timeout),
          hard_deadline_(hard_deadline),
          renewal_interval_(renewal_interval),
          conn_(conn),
          session_id_(std::move(session_id)),
          prompt_(conn.requests->add(json::value(prompt_id))),
          check_in_limit_(check_in_limit) {}

    asio::awaitable<AcpResult<json::value>> run();

private:
    // Moves the idle deadline to now plus the idle timeout, e.g. 100 s and 30 s give 130 s; a sum
    // that cannot be represented becomes `time_point::max()`, so the idle limit never fires.
    void note_activity() {
        const auto now = conn_.clock->now();
        idle_deadline_ = pf::later_by(now, idle_timeout_).value_or(Clock::time_point::max());
        last_activity_ = now;
    }
    // Answers a waiting steer with TurnEnded; does nothing when no steer is pending.
    void resolve_turn_ended() {
        if (!pending_steer_) return;
        PendingSteer p = std::move(*pending_steer_);
        pending_steer_.reset();
        p.ack.send(ack_of(SteerAckKind::TurnEnded));
    }
    AcpError deadline_reached(bool idle_first);
    asio::awaitable<bool> check_in_step();
    asio::awaitable<void> steer_step(SteerRequest request);
    void steer_answer_step(jsonrpc::Reply reply);

    Duration idle_timeout_;
    Clock::time_point hard_deadline_;
    Duration renewal_interval_;
    AgentProcess& conn_;
    std::string session_id_;
    jsonrpc::PendingRequest prompt_;
    Clock::time_point idle_deadline_{};
    Clock::time_point last_activity_{};
    // At most one steer is in flight; while one is set, new steer requests are not taken.
    std::optional<PendingSteer> pending_steer_;
    std::uint32_t check_in_limit_;
    std::uint32_t check_ins_sent_ = 0;
    // The check-ins' answers: registered so that they are read as answers, and never looked at.
    std::vector<jsonrpc::PendingRequest> check_in_answers_;
};

// Idle first gives an idle timeout. At the hard deadline, a nonzero limit whose check-ins are all
// used gives a check-in-limit error; otherwise a hard timeout carries the silence since the last
// activity, set to zero when the clock reads earlier than it.
AcpError TurnMonitor::deadline_reached(bool idle_first) {
    resolve_turn_ended();
    if (idle_first) {
        ZORV_WARN(kTargetAcp, "idle timeout (" + format_duration(idle_timeout_) + ") — no agent activity");
        return AcpError::idle_timeout(idle_timeout_);
    }
    const auto now = conn_.clock->now();
    const Duration silence = now > last_activity_ ? std::chrono::duration_cast<Duration>(now - last_activity_) : Duration{};
    // Every allowed check-in went out and the agent still works: the caller pauses the turn.
    if (check_in_limit_ > 0 && check_ins_sent_ == check_in_limit_) return AcpError::check_in_limit(check_ins_sent_);
    ZORV_WARN(kTargetAcp, "hard turn timeout exceeded (silence " + format_duration(silence) + ")");
    return AcpError::hard_timeout(silence);
}

// At the hard deadline: asks the agent, as a steer into its running prompt, how its work goes, and
// gives it another hard cap. False when no check-in is left or none can be sent.
asio::awaitable<bool> TurnMonitor::check_in_step() {
    // A limit of 0 means no check-ins at all, so the first hard deadline ends the turn.
    if (check_ins_sent_ >= check_in_limit_) co_return false;
    const std::uint32_t n = check_ins_sent_ + 1;
    const std::vector<std::string> texts{turn_check_in_text(n, check_in_limit_)};
    // A session that cannot be steered gets no check-in, so the turn ends with a hard timeout.
    auto built = build_steer_request(conn_, session_id_, texts);
    if (!built) co_return false;
    const std::uint64_t id = conn_.next_request_id();
    const json::value message = jsonrpc::request(json::value(id), built->method, std::move(built->params));
    if (pf::log::enabled(pf::log::Level::Debug, kTargetWire)) log_outgoing("→ ", message);
    auto written = co_await acp_write(conn_, message);
    if (!written) {
        ZORV_WARN(kTargetAcp, "turn check-in " + std::to_string(n) + " not sent: " + acp_error_display(written.error()));
        co_return false;
    }
    // Registering after the write works because this coroutine is the only reader: no line is
    // processed between the write and this call.
    check_in_answers_.push_back(conn_.requests->add(json::value(id)));
    check_ins_sent_ = n;
    // The new cap counts from now, not from the old deadline, e.g. an interval of 10 min at 61 min
    // gives 71 min; it is also published on the connection.
    hard_deadline_ = pf::later_by(conn_.clock->now(), renewal_interval_).value_or(Clock::time_point::max());
    conn_.current_hard_deadline = hard_deadline_;
    ZORV_INFO(kTargetAcp, "turn check-in " + std::to_string(n) + " delivered: renewed hard deadline (" +
                              format_duration(renewal_interval_) + " from now)");
    co_return true;
}

// A steer that cannot be built is answered NotSteerable and a failed write WriteFailed with the
// error text. A written one marks the connection steered, and its ack waits in `pending_steer_`
// until the agent answers.
asio::awaitable<void> TurnMonitor::steer_step(SteerRequest request) {
    auto built = build_steer_request(conn_, session_id_, request.texts);
    if (!built) {
        ZORV_WARN(kTargetAcp, "steer: no active_run_id and agent did not advertise _session/steering — falling back to "
                              "cancel+merge");
        request.ack.send(ack_of(SteerAckKind::NotSteerable));
        co_return;
    }
    const std::uint64_t id = conn_.next_request_id();
    const json::value message = jsonrpc::request(json::value(id), built->method, std::move(built->params));
    if (pf::log::enabled(pf::log::Level::Debug, kTargetWire)) log_outgoing("→ ", message);
    auto written = co_await acp_write(conn_, message);
    if (!written) {
        const std::string text = acp_error_display(written.error());
        ZORV_WARN(kTargetAcp, "steer write failed (" + built->method + "): " + text + " — releasing withheld event");
        request.ack.send(ack_of(SteerAckKind::WriteFailed, text));
        co_return;
    }
    conn_.steered = true;
    pending_steer_.emplace(PendingSteer{conn_.requests->add(json::value(id)), built->kind, std::move(request.ack)});
}

// Needs `pending_steer_` set. An empty reply (the pending table closed) gives TurnEnded, and an
// error gives Rejected with the error's JSON text and its code (-1 when it is not an integer). A
// `WenloSteer` success counts as injected. Otherwise `outcome` "startedNewTurn" is accepted
// without renewal, "injected" is accepted with renewal, and anything else is UnrecognizedOutcome.
void TurnMonitor::steer_answer_step(jsonrpc::Reply reply) {
    PendingSteer p = std::move(*pending_steer_);
    pending_steer_.reset();
    if (!reply) {
        p.ack.send(ack_of(SteerAckKind::TurnEnded));
        return;
    }
    const jsonrpc::Response& r = *reply;
    if (r.kind == jsonrpc::ResponseKind::Error) {
        std::int64_t code = -1;
        if (const auto* c = member(r.value, "code"); c && c->is_int64()) code = c->get_int64();
        p.ack.send(ack_of(SteerAckKind::Rejected, json::write_sorted(r.value), code));
        return;
    }
    bool injected = p.kind == SteerKind::WenloSteer;
    if (!injected) {
        const json::value* outcome = member(r.value, "outcome");
        if (outcome && outcome->is_string() && outcome->get_string() == "startedNewTurn") {
            ZORV_INFO(kTargetAcp, "steer accepted as startedNewTurn: awaited turn had ended — hard deadline not renewed");
            p.ack.send(ack_of(SteerAckKind::Accepted, session_id_));
            return;
        }
        injected = outcome && outcome->is_string() && outcome->get_string() == "injected";
        if (!injected) {
            const std::string text = !outcome ? std::string("<absent>")
                                     : outcome->is_string() ? std::string(outcome->get_string())
                                                            : json::write_sorted(*outcome);
            ZORV_WARN(kTargetAcp, "steer rejected: _session/steering returned unrecognized outcome " + text +
                                      " — releasing withheld event for cancel+merge");
            p.ack.send(ack_of(SteerAckKind::UnrecognizedOutcome, text));
            return;
        }
    }
    // Renewal only extends the deadline: with a deadline at 50 min, now at 30 and an interval of
    // 10, the candidate of 40 is not later, so 50 stays.
    if (const auto candidate = pf::later_by(conn_.clock->now(), renewal_interval_); candidate && *candidate > hard_deadline_) {
        hard_deadline_ = *candidate;
        conn_.current_hard_deadline = *candidate;
        ZORV_INFO(kTargetAcp, "steer success: renewed hard deadline (" + format_duration(renewal_interval_) + " from now)");
    }
    p.ack.send(ack_of(SteerAckKind::Accepted, session_id_));
}

asio::awaitable<AcpResult<json::value>> TurnMonitor::run() {
    // The receiver is taken off the connection, and the now-empty optional reset; when `run`
    // returns, `steers` closes and drains it.
    const SteerSource steers(std::move(conn_.steer_rx));
    conn_.steer_rx.reset();
    bool steers_closed = !steers.present();
    note_activity();

    for (;;) {
        // A tie goes to the hard deadline (strict `<`), so a check-in is tried first.
        const bool idle_first = idle_deadline_ < hard_deadline_;
        const Clock::time_point deadline = idle_first ? idle_deadline_ : hard_deadline_;
        if (conn_.clock->now() >= deadline) {
            // A delivered check-in has moved the hard deadline, so the loop recomputes which
            // deadline comes first.
            if (!idle_first && co_await check_in_step()) continue;
            co_return std::unexpected(deadline_reached(idle_first));
        }

        // Steer intake is off when the channel closed or a steer still waits for its answer.
        const bool steer_enabled = !steers_closed && !pending_steer_;
        auto ev = co_await pf::select(pf::tagged<LineTaken_acp_monitor>(conn_.stdout_lines.recv_branch()),
                                      pf::tagged<SteerTaken>(pf::when(steer_enabled, steers.branch())),
                                      pf::tagged<PassTimer>(pf::deadline_at(*conn_.clock, deadline)));
        // The timer only wakes the loop; the check at the top decides what a passed deadline
        // means.
        if (std::holds_alternative<PassTimer>(ev)) continue;
        if (auto* steer = std::get_if<SteerTaken>(&ev)) {
            // A closed steer channel stops steer intake; the turn goes on.
            if (!steer->request) steers_closed = true;
            else co_await steer_step(std::move(*steer->request));
            continue;
        }

        auto& item = std::get<LineTaken_acp_monitor>(ev).item;
        if (!item) {
            resolve_turn_ended();
            // Closing the table with a reason ends every waiter still registered: the prompt, a
            // steer and any check-in answers.
            conn_.requests->close("the agent's output ended");
            co_return std::unexpected(AcpError::agent_exited());
        }
        auto line = open_line(conn_, std::move(*item));
        if (!line) {
            resolve_turn_ended();
            co_return std::unexpected(std::move(line.error()));
        }
        // Blank and unparsable lines are not activity.
        auto message = parse_agent_line(conn_, *line);
        if (!message) continue;
        emit_transport_record(conn_, "acp_read", *message);
        // Every parsed message counts as activity, responses included.
        note_activity();

        auto response = as_response(*message);
        if (!response) {
            // The agent's own message; a failure leaves a pending steer's channel to close.
            auto handled = co_await handle_agent_message(conn_, *message);
            if (!handled) co_return std::unexpected(std::move(handled.error()));
            if (*handled) {
                // Reset again after the handler's await, so the idle time counts from the end of
                // handling.
                note_activity();
                ZORV_DEBUG(kTargetAcp, "idle clock reset: tool call started");
            }
            continue;
        }
        // `complete` hands the response to the waiter registered under its id; false when none is
        // registered.
        if (!conn_.requests->complete(std::move(*response))) {
            // A response to an id nothing waits for: the handler ignores it.
            auto handled = co_await handle_agent_message(conn_, *message);
            if (!handled) co_return std::unexpected(std::move(handled.error()));
            continue;
        }
        // `complete` delivered exactly one response, so at most one of the two takes below
        // succeeds; a check-in's answer matches neither and the loop goes on.
        if (pending_steer_) {
            if (auto reply = pending_steer_->answer.reply_branch().try_take()) {
                steer_answer_step(std::move(*reply));
                continue;
            }
        }
        if (auto reply = prompt_.reply_branch().try_take()) {
            resolve_turn_ended();
            // An empty prompt reply means the table closed before an answer came.
            if (!*reply) co_return std::unexpected(AcpError::agent_exited());
            co_return response_outcome(std::move(**reply));
        }
    }
}

}  // namespace

// E.g. n = 2 and limit = 3 give a text that opens with "[System: turn check-in 2 of 3]".
std::string turn_check_in_text(std::uint32_t n, std::uint32_t limit) {
    return "[System: turn check-in " + std::to_string(n) + " of " + std::to_string(limit) +
           "]\nThis turn has been running for a long time. Are you still making progress, and is anything you "
           "started still running? If you are done, end the turn now. If you are stuck or waiting on something "
           "that will not finish, stop and say where you are.";
}

asio::awaitable<AcpResult<json::value>> monitor_turn(Duration idle_timeout, Clock::time_point hard_deadline,
                                                     Duration renewal_interval, AgentProcess& conn,
                                                     std::string session_id, std::uint64_t prompt_id,
                                                     std::uint32_t check_in_limit) {
    // `hard_deadline` is absolute, while `renewal_interval` is the length of each renewal counted
    // from the moment it is granted.
    TurnMonitor monitor(idle_timeout, hard_deadline, renewal_interval, conn, std::move(session_id), prompt_id,
                        check_in_limit);
    co_return co_await monitor.run();
}

}  // namespace zorv::acp
