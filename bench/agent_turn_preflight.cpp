// The turn loop's per-round preflight on a long conversation: the handoff trigger, the truncation
// check and the round's tool list, on a history of 10,000 messages (about 16 MiB, with tool calls
// and images) and a session with 40 MCP tools on two servers.
#include <benchmark/benchmark.h>

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>

#include "turn/handoff.hpp"

#include <boost/json.hpp>

namespace {

namespace json = boost::json;
using namespace zorv::agent;

// Message count the history is cut to; at four messages per round, 10000 is exactly 2500 rounds.
constexpr std::size_t kMessages = 10000;

// Builds the history in rounds of four messages: a user text, an assistant text with two shell
// tool calls, and one tool result per call. The round index goes into each call id, so every
// result's id matches a call in the assistant message just before it.
std::vector<ChatMessage> make_history() {
    std::vector<ChatMessage> h;
    h.reserve(kMessages);
    // The size is checked only at the start of a round, so the loop can overshoot kMessages by up
    // to three messages.
    for (std::size_t i = 0; h.size() < kMessages; ++i) {
        h.emplace_back(UserMessage{std::string(400, 'u')});
        AssistantMessage a{std::string(300, 'a'), {}, json::value(json::object{{"anthropic_content", json::array{"x"}}})};
        for (int c = 0; c < 2; ++c)
            a.tool_calls.push_back(ToolCall{"call_" + std::to_string(i) + "_" + std::to_string(c), "dev__shell",
                                            json::object{{"command", std::string(150, 'c')}, {"timeout", 30}}, {}});
        h.emplace_back(std::move(a));
        h.emplace_back(ToolMessage{"call_" + std::to_string(i) + "_0", {TextPart{std::string(2300, 't')}}, false});
        ToolMessage second{"call_" + std::to_string(i) + "_1", {TextPart{std::string(800, 't')}}, false};
        // Only rounds 0, 10, 20 and so on get a 24000-character image part in their second result:
        // 250 images, about 6 MB of the history.
        if (i % 10 == 0) second.content.emplace_back(ImagePart{std::string(24000, 'A'), "image/png"});
        h.emplace_back(std::move(second));
    }
    // For 10000 this changes nothing. For a count not divisible by four it drops the end of the
    // last round.
    h.resize(kMessages);
    return h;
}

// Everything one round's preflight reads: the conversation for the handoff and truncation checks,
// and the manager and definitions for the tool list.
struct Session {
    Conversation conversation;
    McpManager manager;
    std::vector<ToolDefinition> tools;
};

void fill_session(Session& s) {
    s.conversation.history = make_history();
    s.conversation.reported_input_tokens = 100000;
    // Sets the byte mark 5000 below history_cost of the current history, so the history looks 5000
    // bytes larger than it was at the last token report.
    s.conversation.history_bytes_at_report = history_cost(s.conversation.history) - 5000;
    // Two servers, srv0 and srv1, with 20 tools each. A route key such as "srv1__tool7" maps to
    // the bare tool name and the server's index, which matches its position in manager.servers
    // because servers are pushed in the same order.
    for (std::size_t server = 0; server < 2; ++server) {
        auto names = std::make_shared<std::vector<std::string>>();
        const std::string server_name = "srv" + std::to_string(server);
        for (int t = 0; t < 20; ++t) {
            const std::string tool = "tool" + std::to_string(t);
            names->push_back(tool);
            s.manager.routes[server_name + "__" + tool] = ToolRoute{tool, server};
            s.tools.push_back(ToolDefinition{server_name + "__" + tool, "does things", json::object{{"type", "object"}}});
        }
        auto definition = std::make_shared<const McpServerSpec>(McpServerSpec{server_name, "true", {}, {}, "/"});
        // The server is built already in its Running state and holds the shared list of tool names
        // filled above.
        s.manager.servers.push_back(std::make_shared<McpServer>(definition, McpServerState::Running{std::nullopt, nullptr, names}));
    }
}

void BM_RoundPreflight(benchmark::State& state) {
    Session s;
    fill_session(s);
    AgentConfig config;
    // Because nothing is removed, every iteration works on the same 10,000 messages.
    config.max_history_bytes = history_bytes(s.conversation.history) + 1;  // checked in full, nothing removed
    for (auto _ : state) {
        benchmark::DoNotOptimize(needs_handoff(s.conversation, config));
        truncate_history(s.conversation.history, config.max_history_bytes);
        auto tools = collect_available_tools(s.manager, s.tools);
        benchmark::DoNotOptimize(tools.data());
    }
    // Both counters are read after the loop, and truncation left them unchanged.
    state.counters["history_bytes"] = static_cast<double>(history_bytes(s.conversation.history));
    state.counters["messages"] = static_cast<double>(s.conversation.history.size());
}
BENCHMARK(BM_RoundPreflight)->Unit(benchmark::kMillisecond);

}  // namespace
