// Hook events: the event's tool called on every hook server that offers it, in parallel and under
// a short limit, with a count of consecutive timeouts per server and a kill on the second one.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include <algorithm>

#include "config/agent_log.hpp"
#include "mcp_internal.hpp"
#include "config/text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
namespace asio = boost::asio;
using detail::kMcpTarget;
using detail::Level;
using detail::log_record;

namespace {

bool allowed(const HookServers& hooks, const std::string& name) {
    if (hooks.kind == HookServers::Kind::All) return true;
    return hooks.kind == HookServers::Kind::List &&
           std::find(hooks.names.begin(), hooks.names.end(), name) != hooks.names.end();
}

void note_timeout(McpManager& m, const std::string& server) {
    std::uint32_t count = 0;
    bool kill = false;
    {
        std::lock_guard lock(m.hook_timeouts_mutex);
        auto& c = m.hook_timeouts[server];
        kill = c > 0;
        if (c < UINT32_MAX) ++c;
        count = c;
        // The kill ends the streak: the next timeout counts from 1 again.
        if (kill) m.hook_timeouts.erase(server);
    }
    if (!kill) {
        log_record(Level::Warn, kMcpTarget, "hook: server '" + server + "' timed out (" + std::to_string(count) + "/2)");
        return;
    }
    log_record(Level::Warn, kMcpTarget,
               "hook: killing server '" + server + "' after " + std::to_string(count) + " consecutive timeouts");
    kill_server(m, server, "hook timeout (consecutive)");
}

using Answers = std::shared_ptr<std::vector<std::optional<HookOutput>>>;

// One candidate server's call; writes its answer to its own slot, read once every task has ended.
asio::awaitable<void> call_hook(std::shared_ptr<McpManager> m, std::string server, std::string event, json::value args,
                                std::chrono::milliseconds limit, Answers answers, std::size_t slot) {
    // A cancellation signal of its own that nothing raises.
    auto [never_tx, never] = platform::Watch<bool>::make(false);
    std::string exposed = server + "__" + event;
    std::string call_id = "hook";
    auto done = co_await platform::with_timeout(
        *m->clock, limit,
        call_mcp_tool(m, std::move(exposed), std::move(args), std::move(call_id), kHookResultBudget, kHookResultBudget,
                      std::move(never)));
    if (!done) {
        note_timeout(*m, server);
        co_return;
    }
    // An AgentError neither counts as a timeout nor ends a streak.
    if (!*done) co_return;
    {
        std::lock_guard lock(m->hook_timeouts_mutex);
        m->hook_timeouts.erase(server);
    }
    if ((*done)->is_error) co_return;
    std::string text = join_part_texts((*done)->content);
    if (!detail::trim_white_space(text).empty()) (*answers)[slot] = HookOutput{std::move(server), std::move(text)};
}

}  // namespace

asio::awaitable<std::vector<HookOutput>> run_hooks(HookCallInput input) {
    std::vector<HookOutput> outputs;
    if (input.hook_servers.kind == HookServers::Kind::NotSet || !input.manager) co_return outputs;
    const auto& m = *input.manager;
    std::vector<std::string> candidates;  // in server order
    for (const auto& s : m.servers) {
        if (allowed(input.hook_servers, s->name()) && m.routes.contains(s->name() + "__" + input.event))
            candidates.push_back(s->name());
    }
    if (candidates.empty()) co_return outputs;

    auto ex = co_await asio::this_coro::executor;
    auto answers = std::make_shared<std::vector<std::optional<HookOutput>>>(candidates.size());
    std::vector<platform::JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        tasks.push_back(platform::spawn(
            ex, call_hook(input.manager, candidates[i], input.event, input.arguments, input.time_limit, answers, i)));
    // Each task settles its own server as it ends; a task that failed outright only loses its answer.
    for (const auto& t : tasks) (void)co_await platform::select(t.join_branch());
    for (auto& a : *answers)
        if (a) outputs.push_back(std::move(*a));
    co_return outputs;
}

}  // namespace zorv::agent
