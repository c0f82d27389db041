// The agent child behind a connection: spawning it in its own process group with piped standard
// streams, killing its whole tree, and the credential filters for MCP server environments.
#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/config_agent.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

namespace zorv::acp {

namespace pf = platform;

AgentProcess::AgentProcess(Executor ex, Clock& c)
    : executor(std::move(ex)),
      clock(&c),
      requests(std::make_unique<pf::jsonrpc::PendingTable>(c)),
      draining_stale_output(std::make_shared<std::atomic<bool>>(false)) {}

AgentProcess make_agent_connection(Executor ex, pf::PipeWriter stdin_pipe, pf::PipeReader stdout_pipe, Clock& clock) {
    AgentProcess conn(ex, clock);
    conn.stdin_pipe.emplace(ex, std::move(stdin_pipe));
    auto reader = start_stdout_reader(ex, std::move(stdout_pipe));
    conn.stdout_lines = std::move(reader.lines);
    conn.stdout_budget = std::move(reader.budget);
    conn.stdout_reader = std::move(reader.task);
    return conn;
}

namespace {

// The program text in double quotes, backslashes and quotes escaped.
std::string quoted_program(std::string_view program) {
    std::string out = "\"";
    for (char c : program) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::optional<bool> standard_usage_mode_for(std::string_view program_name) {
    if (program_name == "codex" || program_name == "codex-acp") return true;
    if (program_name == "claudecode" || program_name == "claude-code" || program_name == "claude-code-acp" ||
        program_name == "claude-agent-acp")
        return false;
    return std::nullopt;
}

void remove_names(EnvList& env, std::span<const std::string_view> names) {
    std::erase_if(env, [&](const auto& e) { return std::ranges::find(names, e.first) != names.end(); });
}

}  // namespace

AcpResult<AgentProcess> spawn_agent_process(Executor ex, const AgentLaunchSpec& launch, Clock& clock) {
    auto token = process_token_broker();
    auto device = process_device_broker();
    return spawn_agent_process_with(ex, launch, pf::process_env(), token.get(), device.get(), clock);
}

AcpResult<AgentProcess> spawn_agent_process_with(Executor ex, const AgentLaunchSpec& launch, const pf::EnvLookup& env,
                                                 LeaseBroker* token_broker, LeaseBroker* device_broker, Clock& clock) {
    auto command = build_agent_command(launch.command, launch.args, env);
    if (!command) return std::unexpected(command.error());
    const std::string program_name = agent_program_name(launch.command);
    if (program_name == "pelto-pi-acp") {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(AcpError::from_io(IoErrorKind::Other, ec.message()));
        add_pelto_skill_args(command->args, cwd.string());
    }
    auto composed = compose_launch_env(launch.command, launch.env, launch.codex_config_merge, {}, env, token_broker,
                                       device_broker);
    if (!composed) return std::unexpected(composed.error());

    pf::SpawnOptions options;
    options.program = command->program;
    options.args = command->args;
    options.env = std::move(composed->ops);
    options.stdin_mode = pf::StdioMode::Pipe;
    options.stdout_mode = pf::StdioMode::Pipe;
    options.stderr_mode = pf::StdioMode::Inherit;
    auto child = pf::Child::spawn(ex, options);
    if (!child) {
        // The platform's text reads "failed to spawn <program>: <reason>"; ours quotes the program.
        const std::string prefix = "failed to spawn " + command->program + ": ";
        std::string reason = child.error().message;
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return std::unexpected(AcpError::from_io(IoErrorKind::Other,
                                                 "failed to spawn " + quoted_program(command->program) + ": " + reason));
    }
    // A half-built handle takes its group along when dropped, and its leases with it.
    if (!child->stdin_pipe) return std::unexpected(AcpError::protocol("failed to open agent stdin"));
    if (!child->stdout_pipe) return std::unexpected(AcpError::protocol("failed to open agent stdout"));
    pf::PipeWriter in = std::move(*child->stdin_pipe);
    child->stdin_pipe.reset();
    pf::PipeReader out = std::move(*child->stdout_pipe);
    child->stdout_pipe.reset();
    AgentProcess conn = make_agent_connection(ex, std::move(in), std::move(out), clock);
    conn.child = std::move(*child);
    // The end of output alone may never come: a descendant in a session of its own can hold it.
    conn.stdout_reader.end_after_exit(ex, conn.child->exit_watch(), clock, kExitedAgentOutputGrace);
    conn.live_group = pf::LiveGroup(conn.child->pid());
    conn.standard_usage_mode = standard_usage_mode_for(program_name);
    conn.family = adapter_family(launch.command);
    if (composed->token_lease) {
        conn.token_broker_env = composed->token_lease->entries();
        conn.token_lease = std::move(composed->token_lease);
    }
    if (composed->device_lease) {
        conn.device_broker_env = composed->device_lease->entries();
        conn.device_lease = std::move(composed->device_lease);
    }
    return conn;
}

asio::awaitable<void> kill_agent_process(AgentProcess& agent) {
    if (agent.child) {
        // The group kill stands for a tree kill; the platform falls back to the child alone.
        auto r = co_await agent.child->kill_tree(std::chrono::seconds(5));
        if (!r) ZORV_WARN(kTargetAcp, "child did not exit within 5s after SIGKILL — abandoning");
    }
    // A descendant that left the group may hold the pipes open: close them rather than wait.
    agent.stdin_pipe.reset();
    agent.stdout_reader.stop();
    agent.token_broker_env.reset();
    agent.device_broker_env.reset();
    agent.token_lease.reset();
    agent.device_lease.reset();
}

void strip_credential_env(EnvList& env) {
    // The aliases of the token and the key are withheld with them.
    static constexpr std::array<std::string_view, 8> kNames = {
        "ZORV_BOT_TOKEN",        "ZORV_PRIVATE_KEY",         "ZORV_ACCESS_TOKEN",    "ZORV_TOKEN_BROKER_URL",
        "ZORV_TOKEN_BROKER_SECRET", "ZORV_ACP_PRIVATE_KEY", "ZORV_ACP_API_TOKEN", "ZORV_API_TOKEN"};
    remove_names(env, kNames);
}

void strip_device_broker_env(EnvList& env) {
    static constexpr std::array<std::string_view, 2> kNames = {"ZORV_DEVICE_BROKER_URL", "ZORV_DEVICE_BROKER_SECRET"};
    remove_names(env, kNames);
}

}  // namespace zorv::acp
