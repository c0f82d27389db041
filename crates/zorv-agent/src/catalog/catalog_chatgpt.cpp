// The ChatGPT plan's model catalog: one request, no retry, no redirect, read within a size cap.
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>

#include "catalog/catalog_internal.hpp"
#include "llm/config_thinking.hpp"
#include "llm/json_access.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using llm::array_of;
using llm::member;
using llm::string_of;

namespace {

using ChatGptListing = std::expected<std::vector<ChatGptModel>, AgentError>;

// head_in is set once the reply head has arrived, which lets the caller word a timeout as an
// interruption rather than a failed request. A non-2xx status is refused without reading the body.
asio::awaitable<ChatGptListing> read_chatgpt_catalog(platform::HttpClient& client, std::string url,
                                                     const platform::SecretString& token, bool& head_in) {
    platform::HttpRequest request;
    request.url = std::move(url);
    detail::set_bearer(request.headers, token);
    auto opened = co_await client.open_stream(std::move(request));
    if (!opened) co_return std::unexpected(AgentError::llm("ChatGPT model catalog request failed"));
    head_in = true;
    platform::HttpStream& reply = *opened;
    if (reply.status() < 200 || reply.status() > 299)
        co_return std::unexpected(AgentError::llm("ChatGPT model catalog HTTP " + std::to_string(reply.status())));
    std::string body;
    bool too_large = false;
    for (;;) {
        // Once a piece would cross the limit, nothing more is appended, and the loop stops right
        // after that chunk.
        auto more = co_await reply.next_chunk_to([&body, &too_large](std::string_view piece) {
            // Checked before the piece is copied.
            if (body.size() + piece.size() > kChatGptCatalogBodyLimit) too_large = true;
            else body.append(piece);
        });
        if (!more) co_return std::unexpected(AgentError::llm("ChatGPT model catalog interrupted"));
        if (too_large) co_return std::unexpected(AgentError::llm("ChatGPT model catalog too large"));
        // A false value means the stream has ended with the body complete.
        if (!*more) break;
    }
    auto parsed = platform::json::parse(body);
    if (!parsed) co_return std::unexpected(AgentError::llm("invalid ChatGPT model catalog"));
    co_return parse_chatgpt_models(*parsed);
}

}  // namespace

// seen_slugs is shared across a listing, so a repeated slug is refused and the first entry with it
// wins. display_name falls back to the slug.
std::optional<ChatGptModel> parse_chatgpt_model_entry(const json::value& entry, std::unordered_set<std::string>& seen_slugs) {
    auto slug = string_of(member(entry, "slug"));
    if (!slug || slug->empty() || !seen_slugs.emplace(*slug).second) return std::nullopt;
    ChatGptModel model;
    model.slug = std::string(*slug);
    model.display_name = std::string(string_of(member(entry, "display_name")).value_or(*slug));
    // Reasoning efforts are collected only when the entry has such an array; otherwise the model
    // keeps its defaults.
    if (const auto* levels = array_of(member(entry, "supported_reasoning_levels")))
        model.reasoning_efforts = collect_reasoning_efforts(*levels);
    // An empty default level is ignored, as if absent.
    if (auto effort = string_of(member(entry, "default_reasoning_level")); effort && !effort->empty())
        model.default_reasoning_effort = std::string(*effort);
    return model;
}

std::vector<ChatGptModel> collect_listed_chatgpt_models(const json::array& entries) {
    std::vector<ChatGptModel> out;
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) {
        // Only entries whose visibility is exactly "list" count. A skipped entry never reaches the
        // slug set, so it cannot block a listed entry with the same slug.
        if (string_of(member(entry, "visibility")) != std::optional<std::string_view>("list")) continue;
        if (auto model = parse_chatgpt_model_entry(entry, seen)) out.push_back(std::move(*model));
    }
    return out;
}

std::expected<std::vector<ChatGptModel>, AgentError> parse_chatgpt_models(const json::value& reply) {
    const auto* entries = array_of(member(reply, "models"));
    if (!entries) return std::unexpected(AgentError::llm("missing ChatGPT models"));
    return collect_listed_chatgpt_models(*entries);
}

// The token is fetched before any HTTP setup. Redirects are off, and the per-request and per-read
// timeouts both use the same limit that with_timeout applies to the whole exchange.
asio::awaitable<ChatGptListing> fetch_chatgpt_models(CredentialSource& store, std::string api_base, platform::Clock& clock,
                                                     std::chrono::milliseconds limit) {
    auto token = co_await store.token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    platform::HttpClientOptions options;
    options.max_redirects = 0;
    options.request_timeout = limit;
    options.read_timeout = limit;
    auto client = platform::HttpClient::create(options);
    if (!client) co_return std::unexpected(AgentError::llm("ChatGPT model catalog HTTP setup failed"));
    bool head_in = false;
    auto listed = co_await platform::with_timeout(clock, limit, read_chatgpt_catalog(*client, api_base + "/models", *token, head_in));
    // Errors from the read itself pass through unchanged below. This branch covers only
    // with_timeout giving no result, and its message depends on whether the reply head had come
    // in.
    if (!listed) {
        std::string text = head_in ? "ChatGPT model catalog interrupted" : "ChatGPT model catalog request failed";
        co_return std::unexpected(AgentError::llm(std::move(text)));
    }
    co_return std::move(*listed);
}

}  // namespace zorv::agent
