// The agent query subcommands: one agent, one or two exchanges under their limits, the answer on
// standard output, the agent stopped on every path.
#include <zorv/acp/service/subcommands.hpp>

#include <zorv/acp/config/config_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/async.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;

namespace {

// Retries on EINTR and keeps writing after partial writes. A zero-byte write sets no errno, so it
// is reported as EIO.
pf::Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return pf::fail(std::string("writing the answer failed: ") + std::strerror(n < 0 ? errno : EIO));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The error line, then the end of the process (the agent is already stopped).
void fail_with(const SubcommandIo& io, const std::string& line) {
    (void)write_all(io.stderr_fd, line + "\n");
    // A failed write to stderr is ignored, and end_process(1) is called either way.
    io.end_process(1);
}

// For example, a limit of 600 s is rendered as 600s.
std::string limit_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + "s"; }

// Returns null when v is not an object or lacks the key, so chained lookups through missing levels
// just yield null.
const json::value* member(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

// A value that is present but not a string counts as absent.
std::optional<std::string> text_of(const json::value* v) {
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

// The value with the members of every object in byte order of their names.
json::value sorted_copy(const json::value& v) {
    // Nested objects are sorted recursively. Arrays keep their element order, and scalars are
    // copied unchanged.
    if (const auto* o = v.if_object()) {
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& m : *o) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        json::object out;
        for (const auto* m : members) out[m->key()] = sorted_copy(m->value());
        return out;
    }
    if (const auto* a = v.if_array()) {
        json::array out;
        for (const auto& e : *a) out.push_back(sorted_copy(e));
        return out;
    }
    return v;
}

// The trailing newline ends the output as a full line.
std::string pretty_sorted(const json::value& v) { return json::write_pretty(sorted_copy(v)) + "\n"; }

json::array to_array(const std::vector<json::value>& items) {
    json::array out;
    for (const auto& i : items) out.push_back(i);
    return out;
}

struct Exchange {
    bool timed_out = false;
    std::optional<AcpError> error;
};

}  // namespace

// Both auth subcommands spawn their agent here. effective_agent_args derives the final arguments
// from the command and the given arguments.
AcpResult<AgentProcess> spawn_subcommand_agent(pf::Executor ex, const AuthAgentArgs& agent, pf::Clock& clock) {
    AgentLaunchSpec launch;
    launch.command = agent.agent_command;
    launch.args = effective_agent_args(agent.agent_command, agent.agent_args);
    return spawn_agent_process(ex, launch, clock);
}

// serverInfo is used first and agentInfo only when serverInfo is absent. A name or version that is
// missing or not a string stays unknown, so an info object with only a name renders as that name
// with version unknown.
AgentIdentity models_agent_identity(const json::value& result) {
    const json::value* info = member(result, "serverInfo");
    if (!info) info = member(result, "agentInfo");
    AgentIdentity agent{"unknown", "unknown"};
    if (!info) return agent;
    if (auto name = text_of(member(*info, "name"))) agent.name = std::move(*name);
    if (auto version = text_of(member(*info, "version"))) agent.version = std::move(*version);
    return agent;
}

std::string render_models_text(const AgentIdentity& agent, const std::vector<json::value>& options,
                               const std::optional<json::value>& models) {
    std::string out = "Agent: " + agent.name + " v" + agent.version + "\n\n";
    // The fallback line appears only when there are no config options and no model state.
    if (options.empty() && !models) return out + "No model information available from this agent.\n";
    if (!options.empty()) {
        out += "Models (stable configOptions):\n";
        for (const auto& option : options) {
            // A missing configId shows as ?, and a missing displayName falls back to the id. The
            // values under each option follow the same rule.
            const std::string id = text_of(member(option, "configId")).value_or("?");
            out += "  " + text_of(member(option, "displayName")).value_or(id) + " (configId: " + id + ")\n";
            const auto* values = member(option, "options");
            // An option without an options array still gets its own line; only its value list is
            // skipped.
            if (!values || !values->is_array()) continue;
            for (const auto& entry : values->get_array()) {
                const std::string value = text_of(member(entry, "value")).value_or("?");
                out += "    - " + text_of(member(entry, "displayName")).value_or(value) + " (value: " + value + ")\n";
            }
        }
    }
    if (models) {
        out += "Models (unstable SessionModelState):\n";
        out += "  Current: " + text_of(member(*models, "currentModelId")).value_or("(none)") + "\n";
        const auto* available = member(*models, "availableModels");
        if (available && available->is_array()) {
            out += "  Available:\n";
            for (const auto& entry : available->get_array()) {
                const std::string id = text_of(member(entry, "modelId")).value_or("?");
                out += "    - " + text_of(member(entry, "name")).value_or(id) + " (id: " + id + ")";
                // A description, when present, is appended after an em dash on the model's line.
                if (auto description = text_of(member(entry, "description"))) out += " \u2014 " + *description;
                out += "\n";
            }
        }
    }
    return out;
}

std::string render_models_json(const AgentIdentity& agent, const std::vector<json::value>& options,
                               const std::optional<json::value>& models) {
    json::object doc;
    doc["agent"] = json::object{{"name", agent.name}, {"version", agent.version}};
    doc["stable"] = json::object{{"configOptions", to_array(options)}};
    // Missing members become JSON null, and when there is no model state the whole unstable member
    // is null. Either way the document keeps the same top-level keys.
    if (models) {
        const auto* available = member(*models, "availableModels");
        const auto* current = member(*models, "currentModelId");
        doc["unstable"] = json::object{{"availableModels", available ? *available : json::value(nullptr)},
                                       {"currentModelId", current ? *current : json::value(nullptr)}};
    } else {
        doc["unstable"] = nullptr;
    }
    return pretty_sorted(doc);
}

std::string render_auth_methods_text(const std::vector<json::value>& methods) {
    if (methods.empty()) return "No auth methods advertised.\n";
    std::string out;
    for (const auto& method : methods) {
        const std::string id = text_of(member(method, "id")).value_or("unknown");
        out += id + "\t" + text_of(member(method, "name")).value_or(id) + "\n";
    }
    return out;
}

std::string render_auth_methods_json(const std::vector<json::value>& methods) {
    json::object doc;
    doc["methods"] = to_array(methods);
    return pretty_sorted(doc);
}

asio::awaitable<pf::Result<void>> run_models_subcommand(std::vector<std::string> args, SubcommandIo io) {
    ModelsArgs parsed = parse_models_args(args);
    auto ex = co_await asio::this_coro::executor;
    // The working directory is resolved before spawning, so a failure there returns an error and
    // no agent is started.
    auto cwd = resolve_working_directory();
    if (!cwd) co_return std::unexpected(cwd.error());
    AgentLaunchSpec launch;
    launch.command = parsed.agent_spawn.agent_command;
    launch.args = effective_agent_args(parsed.agent_spawn.agent_command, parsed.agent_spawn.agent_args);
    auto spawned = spawn_agent_process(ex, launch, *io.clock);
    if (!spawned) {
        // A spawn failure is reported through fail_with, which ends the process, rather than as a
        // returned error.
        fail_with(io, "error: failed to spawn agent: " + acp_error_display(spawned.error()));
        co_return pf::Result<void>{};
    }
    AgentProcess agent = std::move(*spawned);
    // Session creation is bounded by the exchange limit. The outer optional is empty on timeout,
    // and the inner Result holds the agent's error.
    auto created = co_await pf::with_timeout(*io.clock, kSubcommandExchangeLimit, create_session(agent, *cwd));
    if (!created || !*created) {
        // The agent is killed before fail_with runs, because fail_with ends the process.
        co_await kill_agent_process(agent);
        if (!created) fail_with(io, "error: agent timed out (" + limit_text(kSubcommandExchangeLimit) + ")");
        else fail_with(io, "error: agent communication failed: " + acp_error_display(created->error()));
        co_return pf::Result<void>{};
    }
    const CreatedSession& session = **created;
    const AgentIdentity identity = models_agent_identity(session.initialize_result);
    const auto options = session_config_options(session.session_result);
    const auto models = session_models_state(session.session_result);
    const std::string answer =
        parsed.json ? render_models_json(identity, options, models) : render_models_text(identity, options, models);
    // An answer that cannot be written is returned; the agent then goes with its handle.
    if (auto written = write_all(io.stdout_fd, answer); !written) co_return written;
    co_await kill_agent_process(agent);
    co_return pf::Result<void>{};
}

asio::awaitable<pf::Result<void>> run_auth_methods_subcommand(std::vector<std::string> args, SubcommandIo io) {
    AuthMethodsArgs parsed = parse_auth_methods_args(args);
    auto ex = co_await asio::this_coro::executor;
    auto spawned = spawn_subcommand_agent(ex, parsed.agent_spawn, *io.clock);
    if (!spawned) {
        fail_with(io, "error: failed to spawn agent: " + acp_error_display(spawned.error()));
        co_return pf::Result<void>{};
    }
    AgentProcess agent = std::move(*spawned);
    // Only initialize is needed here, and it is bounded by the exchange limit.
    auto init = co_await pf::with_timeout(*io.clock, kSubcommandExchangeLimit, acp_initialize(agent));
    if (!init || !*init) {
        co_await kill_agent_process(agent);
        if (!init) fail_with(io, "error: agent timed out (" + limit_text(kSubcommandExchangeLimit) + ")");
        else fail_with(io, "error: agent initialize failed: " + acp_error_display(init->error()));
        co_return pf::Result<void>{};
    }
    const auto methods = initialize_auth_methods(**init);
    // The agent is killed before the answer is rendered and written, so a failed write still
    // leaves it stopped.
    co_await kill_agent_process(agent);
    const std::string answer = parsed.json ? render_auth_methods_json(methods) : render_auth_methods_text(methods);
    co_return write_all(io.stdout_fd, answer);
}

asio::awaitable<pf::Result<void>> run_authenticate_subcommand(std::vector<std::string> args, SubcommandIo io) {
    AuthenticateArgs parsed = parse_authenticate_args(args);
    auto ex = co_await asio::this_coro::executor;
    auto spawned = spawn_subcommand_agent(ex, parsed.agent_spawn, *io.clock);
    if (!spawned) {
        fail_with(io, "error: failed to spawn agent: " + acp_error_display(spawned.error()));
        co_return pf::Result<void>{};
    }
    AgentProcess agent = std::move(*spawned);
    auto init = co_await pf::with_timeout(*io.clock, kSubcommandExchangeLimit, acp_initialize(agent));
    if (!init || !*init) {
        co_await kill_agent_process(agent);
        if (!init) fail_with(io, "error: agent initialize timed out (" + limit_text(kSubcommandExchangeLimit) + ")");
        else fail_with(io, "error: agent initialize failed: " + acp_error_display(init->error()));
        co_return pf::Result<void>{};
    }
    const auto methods = initialize_auth_methods(**init);
    // The requested method must be advertised before authenticate is sent. Comparing the optional
    // id with the string means a method without a string id never matches.
    const bool advertised = std::any_of(methods.begin(), methods.end(), [&](const json::value& m) {
        return text_of(member(m, "id")) == parsed.method_id;
    });
    if (!advertised) {
        co_await kill_agent_process(agent);
        fail_with(io, "error: auth method '" + parsed.method_id + "' is not advertised by this adapter");
        co_return pf::Result<void>{};
    }
    auto answer =
        co_await pf::with_timeout(*io.clock, kSubcommandAuthenticateLimit, acp_authenticate(agent, parsed.method_id));
    // The agent is killed before any outcome is reported.
    co_await kill_agent_process(agent);
    // The request's own limit is the same 600 s: either way the wait ran out.
    const bool timed_out = !answer || (!*answer && answer->error().kind == AcpErrorKind::RequestTimeout);
    if (timed_out) fail_with(io, "error: authenticate timed out (" + limit_text(kSubcommandAuthenticateLimit) + ")");
    else if (!*answer) fail_with(io, "error: authenticate failed: " + acp_error_display(answer->error()));
    // A successful authenticate writes nothing to standard output and returns success.
    co_return pf::Result<void>{};
}

}  // namespace zorv::acp
