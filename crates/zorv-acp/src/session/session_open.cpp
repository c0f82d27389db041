// Opening a provider session for a scope: the standing prompt, its placement by agent kind, the
// title, the MCP servers, reattach or create, the Wenlo extension and the configuration.
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/session/session_config.hpp>
#include <zorv/acp/config/start_env.hpp>

#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// Agent names matched against `agent.name` to choose where the standing prompt goes when a session
// opens.
constexpr std::string_view kWenlo = "wenlo";
constexpr std::string_view kPi = "pelto-pi-acp";
constexpr std::string_view kClaudeAdapter = "@agentclientprotocol/claude-agent-acp";
// Put in front of the goal context only when a Claude session with resume support reattaches to a
// ledger session, so the resumed agent drops goals it was given earlier.
constexpr std::string_view kGoalsReplace = "These goals replace any earlier goal context.";

// Counts in code points, not bytes, so a multibyte character is never split.
std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(uni::truncate_code_points(text, n));
}

std::string trim_end_copy(std::string_view text) { return std::string(uni::trim_end(text)); }

}  // namespace

// Appends " · #" and the channel name, with its whitespace collapsed, cut so the result stays
// within `budget` code points. The 4 reserved code points are the separator. Example: a 70-point
// text with budget 80 leaves room 6, so "engineering" becomes "engine". A text of 77 points leaves
// room 0, so the text comes back unchanged. The text itself is never shortened here.
std::string append_channel_label(std::string text, const std::optional<std::string>& channel_name, std::size_t budget) {
    if (!channel_name) return text;
    auto label = collapse_whitespace(*channel_name);
    if (!label) return text;
    const std::size_t used = uni::count_code_points(text) + 4;
    const std::size_t room = budget > used ? budget - used : 0;
    const std::string cut = trim_end_copy(first_chars(*label, room));
    if (cut.empty()) return text;
    return text + " \u00b7 #" + cut;
}

// Titles stay within 80 code points. For a thread, the suffix is " · " plus the first 8 code
// points of the root id. Example: root "abcdef123456" gives " · abcdef12", 11 points, so title and
// label share 69. The title is cut and then trimmed at the end. Without a thread the title itself
// is not cut: a title of 80 or more points drops the label and is kept whole.
std::string compose_session_title(const std::string& title, const std::optional<std::string>& channel_name,
                                  const std::optional<std::string>& thread_root_id) {
    if (thread_root_id && !thread_root_id->empty()) {
        const std::string suffix = " \u00b7 " + first_chars(*thread_root_id, 8);
        const std::size_t suffix_len = uni::count_code_points(suffix);
        const std::size_t budget = 80 > suffix_len ? 80 - suffix_len : 0;
        std::string cut = trim_end_copy(first_chars(title, budget));
        return append_channel_label(std::move(cut), channel_name, budget) + suffix;
    }
    return append_channel_label(title, channel_name, 80);
}

asio::awaitable<AcpResult<OpenedScopeSession>> open_agent_session(PooledAgent& agent, const HarnessRuntime& runtime,
                                                                  OpenSessionRequest request) {
    auto& conn = agent.process;
    const auto& t = request.texts;
    // Claude is the only agent that gets the prompt on reattach, and only when the connection
    // reports resume support.
    const bool claude = agent.name == kClaudeAdapter;
    const bool claude_with_resume = claude && conn.session_resume_supported;

    // Sections are added in a fixed order to build the standing prompt; goal context is added
    // after it, separately.
    OptText standing = compose_agent_instructions(runtime.cwd, t.base_prompt, t.system_prompt);
    standing = append_team_instructions_section(std::move(standing), t.team_instructions);
    standing = join_prompt_text(std::move(standing), t.layer0_goals);
    standing = append_core_memory_section(std::move(standing), t.core_memory);
    standing = append_huddle_instructions_section(std::move(standing), t.huddle_instructions);
    standing = append_channel_canvas_section(std::move(standing), t.channel_canvas);
    standing = append_channel_roster_section(std::move(standing), t.channel_roster);

    const bool replacing = claude_with_resume && request.ledger_session_id.has_value();
    OptText g1 = request.goal_context;
    if (replacing && g1) g1 = std::string(kGoalsReplace) + "\n\n" + *g1;
    const OptText prompt_a = append_goal_context_section(standing, g1);
    const OptText new_session_prompt = replacing ? append_goal_context_section(standing, request.goal_context) : prompt_a;
    const OptText& prompt_b = prompt_a;

    std::optional<std::string> title;
    if (runtime.session_title) {
        std::optional<std::string> root;
        // Only a thread scope gives a root id for the title suffix.
        if (request.scope)
            if (const auto* thread = std::get_if<ThreadScope>(&*request.scope)) root = thread->root_event_id;
        title = compose_session_title(*runtime.session_title, request.channel_name, root);
    }

    std::optional<platform::Uuid> channel_id;
    // The scope's channel goes into each MCP server's environment; with no scope it is empty.
    if (request.scope) channel_id = scope_channel(*request.scope);
    std::vector<McpServer> servers =
        mcp_servers_with_origin_env(runtime.mcp_servers, channel_id, request.channel_visibility, runtime.session_title);

    OpenedScopeSession out;
    std::optional<json::value> session_result;
    // Reattach is attempted only with a ledger id and an agent that can resume or load. Otherwise
    // a new session is created directly.
    if (request.ledger_session_id && (conn.session_resume_supported || conn.load_session_supported)) {
        const std::string& ledger_id = *request.ledger_session_id;
        // Non-Claude agents reattach with no prompt at all, and Claude without a composed prompt
        // does too.
        auto placement = claude_with_resume && prompt_b ? SystemPromptPlacement::meta_append(*prompt_b)
                                                        : SystemPromptPlacement::omitted();
        auto reattached = co_await resume_or_load_session(conn, placement, servers, ledger_id, runtime.cwd, title);
        if (reattached) {
            out.session_id = ledger_id;
            out.resumed = true;
            session_result = std::move(reattached->result);
        } else if (reattached.error().kind == AcpErrorKind::AgentExited) {
            co_return std::unexpected(std::move(reattached.error()));
        } else {
            ZORV_WARN("pool::session", "could not reattach session " + ledger_id + "; starting a new one: " +
                                           acp_error_display(reattached.error()));
        }
    }

    if (!session_result) {
        // Placement on a new session depends on the agent kind. Wenlo stays omitted and is sent
        // the prompt through its extension below. An unknown agent below protocol version 2 gets
        // no prompt.
        SystemPromptPlacement placement = SystemPromptPlacement::omitted();
        if (new_session_prompt) {
            if (agent.name == kWenlo) placement = SystemPromptPlacement::omitted();
            else if (agent.name == kPi) placement = SystemPromptPlacement::meta(*new_session_prompt);
            else if (claude) placement = SystemPromptPlacement::meta_append(*new_session_prompt);
            else if (agent.protocol_version >= 2) placement = SystemPromptPlacement::top_level(*new_session_prompt);
        }
        auto created = co_await new_session(conn, placement, servers, runtime.cwd, title);
        // A failed create ends the open; no further fallback is tried.
        if (!created) co_return std::unexpected(std::move(created.error()));
        out.session_id = std::move(created->session_id);
        session_result = std::move(created->result);

        // The extension call is skipped once the agent is marked Unsupported. Success marks it
        // Supported. A method-not-found reply marks it Unsupported so later opens skip it. Any
        // other error ends the open.
        if (agent.name == kWenlo && agent.system_prompt_extension != SystemPromptExtension::Unsupported && prompt_b) {
            json::object params;
            params["sessionId"] = out.session_id;
            params["mode"] = "set";
            params["key"] = "zorv";
            params["text"] = *prompt_b;
            auto set = co_await acp_request(conn, "_wenlo/unstable/session/system-prompt/set", std::move(params));
            if (set) {
                agent.system_prompt_extension = SystemPromptExtension::Supported;
            } else if (set.error().kind == AcpErrorKind::AgentReported &&
                       set.error().code == platform::jsonrpc::kMethodNotFound) {
                agent.system_prompt_extension = SystemPromptExtension::Unsupported;
                ZORV_WARN("pool::session",
                          "Wenlo does not support its system-prompt extension; using user-message framing");
            } else {
                co_return std::unexpected(std::move(set.error()));
            }
        }
    }

    // Configuration is applied to whichever result was obtained, reattached or newly created.
    auto configured = co_await apply_session_config(agent, runtime, out.session_id, std::move(*session_result));
    if (!configured) co_return std::unexpected(std::move(configured.error()));

    // A record is kept only for Claude with resume. Its system prompt matches what was actually
    // sent: the replace-prefixed goals when resumed, the plain goals when created.
    if (claude_with_resume) {
        GoalReopenRecord record;
        record.mcp_servers = std::move(servers);
        record.standing_prompt = standing;
        record.session_title = title;
        record.goals = request.goal_context;
        record.system_prompt =
            out.resumed ? prompt_b : append_goal_context_section(standing, request.goal_context);
        record.resumed = out.resumed;
        record.created = !out.resumed;
        out.goal_reopen = std::move(record);
    }
    co_return out;
}

}  // namespace zorv::acp
