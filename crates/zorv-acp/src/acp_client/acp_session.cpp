// Opening sessions: `session/new`, reopening by `session/resume` or `session/load`, the
// parameters with the system prompt placed where the agent expects it, and the MCP servers with
// the broker entries in place of raw credentials.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>

namespace zorv::acp {

// TopLevel sets params.systemPrompt; Meta sets _meta.systemPrompt to the text; MetaAppend sets
// _meta.systemPrompt to {append: text, snapshot: false}; Omitted adds nothing. A title goes to
// _meta.sessionTitle.
void session_meta_params(json::object& params, const SystemPromptPlacement& placement,
                         const std::optional<std::string>& title) {
    // Creates _meta only when something is written into it, replacing any non-object value there.
    // With Omitted and no title, params therefore gets no _meta member.
    auto meta = [&params]() -> json::object& {
        auto& m = params["_meta"];
        if (!m.is_object()) m = json::object();
        return m.get_object();
    };
    switch (placement.kind) {
    case PlacementKind::TopLevel: params["systemPrompt"] = placement.text; break;
    case PlacementKind::Meta: meta()["systemPrompt"] = placement.text; break;
    case PlacementKind::MetaAppend: {
        json::object append;
        append["append"] = placement.text;
        append["snapshot"] = false;
        meta()["systemPrompt"] = std::move(append);
        break;
    }
    case PlacementKind::Omitted: break;
    }
    if (title) meta()["sessionTitle"] = *title;
}

// Each server becomes {name, command, args, env}, with env as an array of {name, value} objects.
// Order and duplicate names are kept as given.
json::array mcp_servers_json(const std::vector<McpServer>& servers) {
    json::array out;
    out.reserve(servers.size());
    for (const auto& s : servers) {
        json::array args;
        for (const auto& a : s.args) args.emplace_back(a);
        json::array env;
        for (const auto& [name, value] : s.env) {
            json::object var;
            var["name"] = name;
            var["value"] = value;
            env.emplace_back(std::move(var));
        }
        json::object server;
        server["name"] = s.name;
        server["command"] = s.command;
        server["args"] = std::move(args);
        server["env"] = std::move(env);
        out.emplace_back(std::move(server));
    }
    return out;
}

// For each broker env the connection holds, every server first has the matching entries stripped
// and then gets the broker's entries appended: token entries first, then device entries. With
// neither broker set, the list is unchanged.
void clean_mcp_server_env(const AgentProcess& conn, std::vector<McpServer>& servers) {
    if (conn.token_broker_env) {
        for (auto& s : servers) {
            strip_credential_env(s.env);
            s.env.insert(s.env.end(), conn.token_broker_env->begin(), conn.token_broker_env->end());
        }
    }
    if (conn.device_broker_env) {
        for (auto& s : servers) {
            strip_device_broker_env(s.env);
            s.env.insert(s.env.end(), conn.device_broker_env->begin(), conn.device_broker_env->end());
        }
    }
}

// Server envs are cleaned before they are serialised. A response without a string sessionId is a
// protocol error. On success, the id is returned together with the full response.
asio::awaitable<AcpResult<OpenedSession>> new_session(AgentProcess& conn, SystemPromptPlacement placement,
                                                      std::vector<McpServer> servers, std::string cwd,
                                                      std::optional<std::string> title) {
    clean_mcp_server_env(conn, servers);
    json::object params;
    params["cwd"] = cwd;
    params["mcpServers"] = mcp_servers_json(servers);
    session_meta_params(params, placement, title);
    auto result = co_await acp_request(conn, "session/new", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto id = text_member(*result, "sessionId");
    if (!id) co_return std::unexpected(AcpError::protocol("session/new response missing sessionId"));
    std::string session_id(*id);
    ZORV_INFO("acp::session", "session created: " + session_id);
    co_return OpenedSession{std::move(session_id), std::move(*result)};
}

asio::awaitable<AcpResult<OpenedSession>> resume_or_load_session(AgentProcess& conn, SystemPromptPlacement placement,
                                                                 std::vector<McpServer> servers, std::string session_id,
                                                                 std::string cwd, std::optional<std::string> title) {
    // session/resume is preferred whenever both are advertised. With neither, the call fails
    // before anything is sent.
    std::string method;
    if (conn.session_resume_supported) method = "session/resume";
    else if (conn.load_session_supported) method = "session/load";
    else co_return std::unexpected(AcpError::protocol("agent advertises neither session/resume nor session/load"));
    // Cleaned whatever the placement: the caller's list carries the bot's own key.
    clean_mcp_server_env(conn, servers);
    json::object params;
    params["sessionId"] = session_id;
    params["cwd"] = cwd;
    params["mcpServers"] = mcp_servers_json(servers);
    session_meta_params(params, placement, title);
    auto result = co_await acp_request(conn, method, std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    ZORV_INFO("acp::session", "session reattached via " + method + ": " + session_id);
    co_return OpenedSession{std::move(session_id), std::move(*result)};
}

// Runs initialize first and stops on its failure. It then opens a session with no system prompt,
// no title and no MCP servers. Both responses are returned.
asio::awaitable<AcpResult<CreatedSession>> create_session(AgentProcess& conn, std::string cwd) {
    auto init = co_await acp_initialize(conn);
    if (!init) co_return std::unexpected(std::move(init.error()));
    auto placement = SystemPromptPlacement::omitted();
    std::optional<std::string> no_title;
    std::vector<McpServer> no_servers;
    auto opened = co_await new_session(conn, placement, std::move(no_servers), std::move(cwd), no_title);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return CreatedSession{std::move(*init), std::move(opened->session_id), std::move(opened->result)};
}

}  // namespace zorv::acp
