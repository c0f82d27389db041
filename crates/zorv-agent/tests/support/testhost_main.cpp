// zorv_agent with a scripted turn loop, for process-level tests. The prompt's text is the script,
// one command a line:
//   chunk <text>            an agent_message_chunk
//   usage <in> <out> <cached> <write> <total>   per-run counts: a number, "-" (absent), "bad" (invalid)
//   pricing <authority> <model> [<cacheClass>]
//   wait_cancel             wait until the run is cancelled, then stop with "cancelled"
//   wait_steer              wait for one steering prompt and echo its text as a chunk
//   close_steer             close the steering queue and echo what was still waiting
//   permission <toolCallId> <title>   ask for permission and echo the outcome as a chunk
//   sleep <ms>
//   tools                   a chunk with the session's MCP tools: [{"name", "schema"}, ...]
//   error <kind> <message>  end with an AgentError (kind: invalid_params, llm, llm_auth, not_found, cancelled)
//   stop <reason>           end with that stop reason (default: end_turn)
// ZORV_TESTHOST_CHATGPT_API, when set, is the ChatGPT plan's API root (a fake's, on loopback).
#include <zorv/agent/lib.hpp>
#include <zorv/agent/mcp/permission.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

namespace {

using namespace zorv::agent;
namespace json = boost::json;
namespace asio = boost::asio;

UsageCount count_of(const std::string& word) {
    if (word == "-") return UsageCount::absent();
    if (word == "bad") return UsageCount::invalid();
    std::uint64_t v = 0;
    std::from_chars(word.data(), word.data() + word.size(), v);
    return UsageCount::known(v);
}

std::string block_text(const SteerPrompt& prompt) {
    std::string out;
    for (const auto& b : prompt) out += b.kind == ContentBlock::Kind::Text ? b.text : "[" + b.uri + "]";
    return out;
}

asio::awaitable<void> chunk(TurnContext& ctx, std::string text) {
    json::value update = json::object{{"sessionUpdate", "agent_message_chunk"},
                                      {"messageId", ctx.run_id + "-message-1"},
                                      {"content", json::object{{"type", "text"}, {"text", text}}}};
    co_await send_outbound_message(ctx.outbound, build_session_update(ctx.session_id, std::move(update)));
}

asio::awaitable<RunOutcome> scripted(std::vector<ContentBlock> prompt, TurnContext& ctx) {
    auto rendered = render_prompt_text(prompt);
    if (!rendered) co_return std::unexpected(rendered.error());
    std::string script = *rendered + "\n";
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd == "chunk") {
            std::string rest;
            std::getline(words, rest);
            if (!rest.empty()) rest.erase(0, 1);
            co_await chunk(ctx, rest);
        } else if (cmd == "usage") {
            std::string a, b, c, d, e;
            words >> a >> b >> c >> d >> e;
            ctx.run_usage = UsageTotals{count_of(a), count_of(b), count_of(c), count_of(d), count_of(e)};
        } else if (cmd == "pricing") {
            PricingIdentity p;
            std::string cache;
            words >> p.authority >> p.model >> cache;
            if (!cache.empty()) p.cache_class = cache;
            ctx.pricing.set(p);
        } else if (cmd == "wait_cancel") {
            while (!ctx.cancelled())
                if (!co_await ctx.cancel->changed()) break;
            co_return StopReason::Cancelled;
        } else if (cmd == "wait_steer") {
            auto steer = co_await ctx.steering.recv();
            std::string text = "steer: none";
            if (steer) text = "steer: " + block_text(*steer);
            co_await chunk(ctx, text);
        } else if (cmd == "close_steer") {
            auto left = ctx.close_steering();
            co_await chunk(ctx, "left: " + std::to_string(left.size()));
        } else if (cmd == "permission") {
            std::string call_id, title;
            words >> call_id >> title;
            auto pending = register_pending_permission(ctx.state->permissions);
            json::value params = build_permission_request(ctx.protocol_version, ctx.session_id, call_id, title,
                                                          json::object{{"path", "/tmp/x"}});
            co_await send_outbound_message(ctx.outbound,
                                           permission_request_envelope(json::value(pending.id_text()), std::move(params)));
            auto answer = co_await pending.answer();
            std::string text = "denied";
            if (answer && parse_permission_outcome(*answer)) text = "allowed";
            co_await chunk(ctx, text);
        } else if (cmd == "tools") {
            json::array list;
            for (const auto& t : ctx.tools) list.push_back(json::object{{"name", t.name}, {"schema", t.input_schema}});
            co_await chunk(ctx, json::serialize(list));
        } else if (cmd == "sleep") {
            int ms = 0;
            words >> ms;
            co_await zorv::platform::sleep_for(zorv::platform::system_clock(), std::chrono::milliseconds(ms));
        } else if (cmd == "error") {
            std::string kind, rest;
            words >> kind;
            std::getline(words, rest);
            if (!rest.empty()) rest = rest.substr(1);
            using K = AgentError::Kind;
            K k = K::Llm;
            if (kind == "invalid_params") k = K::InvalidParams;
            if (kind == "llm_auth") k = K::LlmAuth;
            if (kind == "not_found") k = K::LlmModelNotFound;
            if (kind == "cancelled") k = K::Cancelled;
            co_return std::unexpected(AgentError{k, rest});
        } else if (cmd == "stop") {
            std::string reason;
            words >> reason;
            if (reason == "max_tokens") co_return StopReason::MaxTokens;
            if (reason == "refusal") co_return StopReason::Refusal;
            co_return StopReason::EndTurn;
        }
    }
    co_return StopReason::EndTurn;
}

}  // namespace

int main(int argc, char** argv) {
    ServeOptions options;
    options.hooks.run_turn = scripted;
    if (const char* api = std::getenv("ZORV_TESTHOST_CHATGPT_API")) options.chatgpt.api_resource_url = api;
    const int code = program_main(argc, argv, std::move(options));
    std::fflush(nullptr);
    std::_Exit(code);
}
