// The `initialize` handshake with its capability flags, the readers of its result, the start of a
// pool agent, the one-shot run's raced initialize, and `authenticate`.
#include "acp_internal.hpp"

#include <zorv/acp/acp_client/session_usage.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace pf = platform;

// Builds the `initialize` params: terminal auth is advertised twice, as `_meta["terminal-auth"]`
// and as `auth.terminal`, custom notifications go under `_meta.wenlo`, `session.compaction` is an
// empty object, and the protocol version asked for is 2.
json::value build_initialize_params() {
    json::object wenlo;
    wenlo["customNotifications"] = true;
    json::object meta;
    meta["terminal-auth"] = true;
    meta["wenlo"] = std::move(wenlo);
    json::object auth;
    auth["terminal"] = true;
    json::object session;
    session["compaction"] = json::object();
    json::object caps;
    caps["_meta"] = std::move(meta);
    caps["auth"] = std::move(auth);
    caps["session"] = std::move(session);
    json::object info;
    info["name"] = "zorv-acp";
    info["version"] = "0.1.0";
    json::object params;
    params["clientCapabilities"] = std::move(caps);
    params["clientInfo"] = std::move(info);
    params["protocolVersion"] = 2;
    return params;
}

// Sends `initialize` and, only on success, sets three capability flags on the connection from the
// result; a failed request returns its error with the flags left as they were. Steering needs
// `_meta.steering.supported` to be boolean true and loadSession needs boolean true, while resume
// counts as supported for any present, non-null `sessionCapabilities.resume`. A result without
// `agentCapabilities` turns resume and load off.
asio::awaitable<AcpResult<json::value>> acp_initialize(AgentProcess& conn) {
    auto result = co_await acp_request(conn, "initialize", build_initialize_params());
    if (!result) co_return result;
    const json::value& r = *result;
    // `member` yields null for a non-object, so the chain stops at the first level that is missing
    // or not an object.
    const auto* steering = member(r, "_meta");
    steering = steering ? member(*steering, "steering") : nullptr;
    steering = steering ? member(*steering, "supported") : nullptr;
    conn.steering_supported = steering && steering->is_bool() && steering->get_bool();
    if (const auto* caps = member(r, "agentCapabilities")) {
        const auto* resume = member(*caps, "sessionCapabilities");
        resume = resume ? member(*resume, "resume") : nullptr;
        // Any non-null value counts here, an empty object or even `false` included.
        conn.session_resume_supported = resume && !resume->is_null();
        const auto* load = member(*caps, "loadSession");
        conn.load_session_supported = load && load->is_bool() && load->get_bool();
    } else {
        conn.session_resume_supported = false;
        conn.load_session_supported = false;
    }
    ZORV_DEBUG("acp::init", "initialize response: " + json::write_sorted(r));
    co_return result;
}

// Takes `agentInfo.name`, falling back to `serverInfo` only when `agentInfo` is absent altogether;
// a present `agentInfo` without a text `name` gives "unknown". The name is trimmed and lowercased,
// e.g. " Codex-ACP " becomes "codex-acp".
std::string agent_info_name(const json::value& result) {
    const json::value* info = member(result, "agentInfo");
    if (!info) info = member(result, "serverInfo");
    std::string name = "unknown";
    if (info) {
        if (auto n = text_member(*info, "name")) name = std::string(*n);
    }
    std::string out(pf::unicode::trim(name));
    // Only ASCII A–Z are folded; every other byte, UTF-8 sequences included, is kept as is.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A copy of the array's elements; an absent or non-array member gives an empty list.
std::vector<json::value> initialize_auth_methods(const json::value& result) {
    const auto* methods = member(result, "authMethods");
    if (!methods || !methods->is_array()) return {};
    return {methods->get_array().begin(), methods->get_array().end()};
}

// An absent, negative or non-integer `protocolVersion` is read as version 1.
std::uint32_t agent_protocol_version_of(const json::value& result) {
    if (auto v = unsigned_of(member(result, "protocolVersion"))) return static_cast<std::uint32_t>(*v);
    return 1;
}

asio::awaitable<AcpResult<json::value>> acp_authenticate(AgentProcess& conn, std::string method_id) {
    json::object params;
    params["methodId"] = method_id;
    // Uses its own limit, `kAuthenticateLimit`, rather than the request default.
    co_return co_await acp_request(conn, "authenticate", std::move(params), kAuthenticateLimit);
}

asio::awaitable<pf::Result<InitializedAgent>> spawn_and_initialize_agent(Executor ex, AgentLaunchSpec launch,
                                                                         std::uint64_t agent_index,
                                                                         std::optional<ObserverFeed> observer,
                                                                         Clock& clock) {
    // Spawns the agent, runs the handshake and, on success, emits "agent_initialized" with the
    // agent index and the full result before handing back the connection, the lowercased name and
    // the protocol version.
    auto spawned = spawn_agent_process(ex, launch, clock);
    if (!spawned) co_return pf::fail("failed to spawn agent: " + acp_error_display(spawned.error()));
    AgentProcess conn = std::move(*spawned);
    // Attached before the handshake, so `acp_initialize` already runs with the observer and index
    // in place.
    conn.observer = std::move(observer);
    conn.agent_index = agent_index;
    auto result = co_await acp_initialize(conn);
    if (!result) {
        // A failed handshake kills the child before the error is returned, so no process is left
        // behind.
        co_await kill_agent_process(conn);
        co_return pf::fail("agent initialize failed: " + acp_error_display(result.error()));
    }
    ZORV_INFO("zorv_acp", "agent initialized: " + json::write_sorted(*result));
    const std::uint32_t version = agent_protocol_version_of(*result);
    json::object payload;
    payload["agentIndex"] = agent_index;
    payload["initializeResult"] = *result;
    emit_slot_observer_event(conn, "agent_initialized", std::move(payload));
    std::string name = agent_info_name(*result);
    co_return InitializedAgent{std::move(conn), std::move(name), version};
}

namespace {

// Tags for the race's three outcomes: the cancel branch's value, the deadline timer, and the
// handshake task's join outcome (its result or an exception).
struct CancelFired {
    std::optional<std::monostate> sent;
};
struct DeadlinePassed {};
struct InitializeDone {
    pf::JoinHandle<AcpResult<json::value>>::Outcome outcome;
};

}  // namespace

asio::awaitable<InitializeRaceOutcome> initialize_with_deadline(AgentProcess& conn,
                                                                pf::OneShot<std::monostate>::Receiver& cancel,
                                                                Clock::time_point deadline) {
    // Only `Initialized` fills `initialized`; in the checks before any write, cancellation wins
    // over a deadline that has also passed.
    InitializeRaceOutcome out;
    // Checked first, so that nothing is written once the run is over.
    if (auto c = cancel.recv_branch().try_take()) {
        out.kind = InitializeRace::Cancelled;
        co_return out;
    }
    if (conn.clock->now() >= deadline) {
        out.kind = InitializeRace::DeadlineReached;
        co_return out;
    }
    // The handshake runs as a task of its own so that it can be raced; it is stopped, and awaited,
    // before this returns, so the connection is never used by two at once.
    auto task = pf::spawn(conn.executor, [&conn]() -> asio::awaitable<AcpResult<json::value>> {
        co_return co_await acp_initialize(conn);
    });
    auto ev = co_await pf::select_beside(task, pf::tagged<CancelFired>(cancel.recv_branch()),
                                               pf::tagged<DeadlinePassed>(pf::deadline_at(*conn.clock, deadline)),
                                               pf::tagged<InitializeDone>(task.join_branch()));
    if (auto* done = std::get_if<InitializeDone>(&ev)) {
        out.kind = InitializeRace::Initialized;
        // A handshake task that threw is reported as a protocol error carrying the exception's
        // message.
        if (done->outcome) out.initialized = std::move(*done->outcome);
        else out.initialized = std::unexpected(AcpError::protocol(pf::exception_message(done->outcome.error())));
        co_return out;
    }
    out.kind = std::holds_alternative<CancelFired>(ev) ? InitializeRace::Cancelled : InitializeRace::DeadlineReached;
    co_await pf::stop_and_join(task);
    co_return out;
}

}  // namespace zorv::acp
