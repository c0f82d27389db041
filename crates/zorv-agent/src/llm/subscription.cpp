/*
 * Adapts a Responses API request to the ChatGPT subscription backend and reads its server-sent
 * event stream into a final response. subscription_request_body drops members from the request,
 * forces store off and streaming on, turns system roles into developer roles and groups the
 * function tools under one namespace. stream_plan_request sends that body with a bearer token,
 * renews the token once after a first 401, and passes each received chunk to feed_plan_stream.
 * feed_plan_stream splits the chunks into lines, joins data fields into events and stops at the
 * first completed, incomplete or failed event. The plan_error_* functions turn error codes, HTTP
 * statuses and error texts into AgentErrors.
 */
#include "subscription.hpp"

#include "attempts.hpp"
#include "classify.hpp"
#include "json_access.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>

#include <algorithm>
#include <limits>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Clock;

namespace {

// Members erased from the copied body before it is sent. Erasing a member the body does not have
// changes nothing.
constexpr std::string_view kDroppedMembers[] = {
    "background",      "conversation", "max_output_tokens", "max_tool_calls",         "metadata",   "moderation",
    "multi_agent",     "prompt",       "prompt_cache_retention", "previous_response_id", "safety_identifier",
    "temperature",     "top_logprobs", "top_p",             "truncation",             "user"};

// The namespace name given to the grouped function tools and, in rewrite_input, to each
// function_call item that has none, so that past calls carry the same namespace as the tools.
constexpr std::string_view kToolNamespace = "zorv";
constexpr std::string_view kToolNamespaceDescription = "Zorv agent tools.";

constexpr std::string_view kSignInAgain =
    "ChatGPT plan rejected the sign-in; sign in again in Settings \u203a Models \u203a Providers";

AgentError plan_llm(std::string text) { return AgentError::llm(std::move(text)); }

bool is_text(const json::value* v, std::string_view text) { return llm::string_of(v) == text; }

// A plain string input becomes an array holding one user message with that string as its content:
// "hi" gives [{"role":"user","content":"hi"}]. In an array input, non-object elements are left
// untouched; system messages become developer messages, and function_call items without a
// namespace get kToolNamespace.
void rewrite_input(json::object& body) {
    auto* input = body.if_contains("input");
    if (!input) return;
    if (input->is_string()) {
        json::object message;
        message["role"] = "user";
        message["content"] = std::move(input->get_string());
        *input = json::array{std::move(message)};
        return;
    }
    if (!input->is_array()) return;
    for (auto& element : input->get_array()) {
        auto* item = element.if_object();
        if (!item) continue;
        if (is_text(item->if_contains("role"), "system")) (*item)["role"] = "developer";
        if (is_text(item->if_contains("type"), "function_call") && !item->contains("namespace"))
            (*item)["namespace"] = kToolNamespace;
    }
}

// The function tools move, in their order, into one namespace tool placed after all others.
void group_function_tools(json::object& body) {
    // Tools whose type is not the string "function" keep their relative order ahead of the group:
    // [f1, web, f2] becomes [web, {namespace, tools:[f1, f2]}]. With no function tools, the array
    // is rebuilt with the same elements and no empty namespace is added.
    auto* tools = body.if_contains("tools");
    if (!tools || !tools->is_array()) return;
    json::array functions;
    json::array others;
    for (auto& tool : tools->get_array()) {
        if (is_text(llm::member(tool, "type"), "function")) functions.push_back(std::move(tool));
        else others.push_back(std::move(tool));
    }
    if (!functions.empty()) {
        json::object group;
        group["type"] = "namespace";
        group["name"] = kToolNamespace;
        group["description"] = kToolNamespaceDescription;
        group["tools"] = std::move(functions);
        others.push_back(std::move(group));
    }
    *tools = std::move(others);
}

// The whole event is written back to text so that both mappers can search it. A known error code
// wins; otherwise the text classifiers decide, with the failure treated as something other than a
// missing model.
PlanStreamStep plan_failure(const json::value& event) {
    const std::string text = platform::json::write_compact(event);
    if (auto mapped = plan_error_from_code(text)) return std::unexpected(std::move(*mapped));
    return std::unexpected(plan_error_from_text(text, false));
}

// Handles one whole event; nullopt while the stream goes on.
std::optional<PlanStreamStep> on_event(PlanStreamParser& parser, json::value event) {
    // Events without a string type are ignored, as is every type not handled below. Only item
    // completions and the terminal events change the state or end the stream.
    const auto type = llm::string_of(llm::member(event, "type"));
    if (!type) return std::nullopt;
    if (*type == "response.output_item.done") {
        const auto index = llm::count_of(llm::member(event, "output_index"));
        auto* item = event.as_object().if_contains("item");
        // Items are stored by output_index, so a repeated index replaces the earlier item and the
        // map keeps them sorted. An event missing either member is skipped.
        if (index && item) parser.output_items[*index] = std::move(*item);
        return std::nullopt;
    }
    if (*type == "response.completed") {
        // A completed event whose status is not "completed" counts as a failure. When the final
        // response has no output array, or an empty one, the items gathered from output_item.done
        // events fill it in index order.
        if (!is_text(llm::path(event, {"response", "status"}), "completed")) return plan_failure(event);
        json::value response = std::move(event.as_object()["response"]);
        auto& object = response.as_object();
        const auto* output = llm::array_of(object.if_contains("output"));
        if (!output || output->empty()) object["output"] = collect_output_items(parser.output_items);
        return PlanStreamStep(std::move(response));
    }
    if (*type == "response.incomplete") {
        // An incomplete response is accepted as final only when it stopped at the output token
        // limit. Any other status or reason becomes a failure.
        if (!is_text(llm::path(event, {"response", "status"}), "incomplete") ||
            !is_text(llm::path(event, {"response", "incomplete_details", "reason"}), "max_output_tokens"))
            return plan_failure(event);
        return PlanStreamStep(std::move(event.as_object()["response"]));
    }
    if (*type == "error" || *type == "response.failed") return plan_failure(event);
    return std::nullopt;
}

// One line without its line feed; nullopt while the stream goes on.
std::optional<PlanStreamStep> on_line(PlanStreamParser& parser, std::string_view line) {
    // A trailing carriage return is dropped so that CRLF streams behave like LF. A blank line ends
    // an event: the joined data is parsed once and then cleared, and a blank line with no data
    // before it does nothing.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
        if (parser.data.empty()) return std::nullopt;
        auto event = platform::json::parse(parser.data);
        parser.data.clear();
        if (!event) return PlanStreamStep(std::unexpected(plan_llm("invalid ChatGPT plan event")));
        return on_event(parser, std::move(*event));
    }
    // Lines other than data fields are skipped. After "data:", one optional space is removed, so
    // "data: {..}" and "data:{..}" give the same value.
    if (!line.starts_with("data:")) return std::nullopt;
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    // A [DONE] line that reaches this point means no completed or incomplete event ended the
    // stream before it, so it is reported as an error.
    if (value == "[DONE]")
        return PlanStreamStep(std::unexpected(plan_llm("ChatGPT plan stream ended without a completed response")));
    // Several data lines of one event are joined with line feeds before the event is parsed.
    if (!parser.data.empty()) parser.data.push_back('\n');
    parser.data += value;
    return std::nullopt;
}

// Joins the effort words with ", ", so two efforts give their words separated by one comma and a
// space. An empty list gives an empty string.
std::string joined_efforts(const std::vector<Effort>& efforts) {
    std::string out;
    for (Effort e : efforts) {
        if (!out.empty()) out += ", ";
        out += effort_word(e);
    }
    return out;
}

// Configured seconds beyond what Clock::duration can hold saturate at its maximum instead of
// overflowing.
Clock::duration clock_limit_subscription(std::chrono::seconds s) {
    constexpr auto kMost = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
    return s >= kMost ? Clock::duration::max() : std::chrono::duration_cast<Clock::duration>(s);
}

// The client's own limits only back up the clock's, far beyond them.
std::chrono::milliseconds backstop(std::chrono::seconds s) {
    // Caps the value at 365 days before converting it to milliseconds, so a huge configured
    // timeout cannot overflow the millisecond count.
    return std::chrono::milliseconds(std::min<std::chrono::seconds>(s, std::chrono::hours(24 * 365)));
}

using PlanResult = std::expected<json::value, AgentError>;

// Each wait for a chunk is raced against the limit on its own, so the limit bounds the gaps
// between chunks, not the whole read. An empty chunk optional means the server closed the stream
// before a final event. A transport failure is reported as a timeout or an interruption according
// to its kind.
asio::awaitable<PlanResult> read_plan_stream(platform::HttpStream& stream, Clock& clock, Clock::duration limit) {
    PlanStreamParser parser;
    for (;;) {
        auto raced = co_await platform::with_timeout(clock, limit, stream.next_chunk());
        if (!raced) co_return std::unexpected(plan_llm("ChatGPT plan stream timed out"));
        auto& chunk = *raced;
        if (!chunk) {
            const bool timed_out = chunk.error().kind == platform::FailureKind::Timeout;
            co_return std::unexpected(plan_llm(timed_out ? "ChatGPT plan stream timed out" : "ChatGPT plan stream interrupted"));
        }
        if (!*chunk) co_return std::unexpected(plan_llm("ChatGPT plan stream ended before completion"));
        auto step = feed_plan_stream(parser, **chunk);
        if (!step) co_return std::unexpected(std::move(step.error()));
        if (*step) co_return std::move(**step);
    }
}

}  // namespace

json::value subscription_request_body(const json::value& body) {
    json::value out = body;
    auto* object = out.if_object();
    if (!object) return out;
    for (auto name : kDroppedMembers) object->erase(name);
    (*object)["store"] = false;
    (*object)["stream"] = true;
    rewrite_input(*object);
    group_function_tools(*object);
    return out;
}

PlanStreamStep feed_plan_stream(PlanStreamParser& parser, std::string_view chunk) {
    // The byte count saturates at the uint64 maximum instead of wrapping, so the size check below
    // still trips on absurd totals.
    if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - parser.total_received)
        parser.total_received = std::numeric_limits<std::uint64_t>::max();
    else
        parser.total_received += chunk.size();
    // The limit counts every byte received so far, including lines already processed, so a long
    // stream fails even when no single event is large.
    if (parser.total_received > kMaxPlanStreamBytes) return std::unexpected(plan_llm("ChatGPT plan response too large"));

    // Whole lines are read in place from the chunk; only an unfinished line is kept.
    std::size_t pos = 0;
    for (;;) {
        const auto nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) {
            parser.line.append(chunk.substr(pos));
            return std::nullopt;
        }
        std::optional<PlanStreamStep> step;
        // A line that lies wholly inside this chunk is passed as a view, without copying. A line
        // begun in an earlier chunk is completed in parser.line and passed from there. Processing
        // stops at the first line that yields a step, and any bytes after it in the chunk are
        // dropped.
        if (parser.line.empty()) {
            step = on_line(parser, chunk.substr(pos, nl - pos));
        } else {
            parser.line.append(chunk.substr(pos, nl - pos));
            step = on_line(parser, parser.line);
            parser.line.clear();
        }
        pos = nl + 1;
        if (step) return std::move(*step);
    }
}

// std::map iterates in ascending key order, and gaps in output_index just close up: indices 0 and
// 2 give a two-element array.
json::array collect_output_items(const std::map<std::uint64_t, json::value>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& [index, item] : items) out.push_back(item);
    return out;
}

// Rejects a missing or over-long param and any byte outside printable ASCII, spaces and control
// characters included. An empty param passes, because all_of over an empty range is true.
std::optional<std::string> printable_param(std::optional<std::string_view> param) {
    if (!param || param->size() > kMaxPrintableParamBytes) return std::nullopt;
    if (!std::all_of(param->begin(), param->end(), [](char c) { return c >= '!' && c <= '~'; })) return std::nullopt;
    return std::string(*param);
}

// Returns nothing when the text is not JSON, has no error object at either place, has no string
// code, or has a code not listed below, so callers fall back to the status or the text. Sign-in
// and eligibility codes become LlmAuth errors; usage, route and capability codes become plain Llm
// errors.
std::optional<AgentError> plan_error_from_code(std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed) return std::nullopt;
    const json::value* error = llm::member(*parsed, "error");
    if (!llm::object_of(error)) error = llm::path(*parsed, {"response", "error"});
    if (!llm::object_of(error)) return std::nullopt;
    const auto code = llm::string_of(llm::member(error, "code"));
    if (!code) return std::nullopt;
    if (*code == "chatpass_v2_scope_not_authorized" || *code == "subscription_sharing_invalid_user" ||
        *code == "chatpass_v2_invalid_authorization_context")
        return AgentError::llm_auth(std::string(kSignInAgain));
    if (*code == "subscription_sharing_user_not_eligible")
        return AgentError::llm_auth("ChatGPT plan use is not available for this account or workspace");
    if (*code == "subscription_sharing_user_unavailable" || *code == "subscription_sharing_usage_unavailable")
        return plan_llm("ChatGPT plan usage could not be checked; retry later");
    if (*code == "subscription_sharing_route_not_supported") return plan_llm("ChatGPT plan does not support this request route");
    if (*code == "subscription_sharing_usage_limit_exceeded")
        return plan_llm("ChatGPT plan usage limit for apps like Zorv reached; try again after it resets. Manage usage: " +
                        std::string(kChatGptUsageSettingsUrl));
    if (*code == "subscription_sharing_unsupported_capability") {
        // The rejected capability is named from param only when printable_param accepts it;
        // otherwise the message says "this request".
        const auto what = printable_param(llm::string_of(llm::member(error, "param")));
        return plan_llm("ChatGPT plan does not support this " + what.value_or("request"));
    }
    return std::nullopt;
}

AgentError plan_error_from_text(std::string_view text, bool not_found) {
    using K = AgentError::Kind;
    // The checks run in order, so a text that matches several classifiers gets the first match:
    // context window, then image input, then effort. not_found applies only when none of them
    // matched.
    if (is_context_exceeded(text)) return AgentError{K::LlmContextExceeded, "ChatGPT plan context window exceeded"};
    if (is_image_input_unsupported(text))
        return AgentError{K::UnsupportedImageInput, "ChatGPT plan model does not accept this image input"};
    if (is_effort_unsupported(text))
        return AgentError{K::LlmUnsupportedEffort,
                          "ChatGPT plan rejected the reasoning effort; supported values: " +
                              joined_efforts(supported_efforts_from_error(text, std::nullopt))};
    if (not_found) return AgentError{K::LlmModelNotFound, "ChatGPT plan model not found"};
    return plan_llm("ChatGPT plan request failed or did not complete");
}

// A recognized error code in the body takes precedence over the status. Statuses 400 and 404 then
// go through text classification, with 404 falling back to model not found. Any unlisted status
// gives a generic message: 500 gives "ChatGPT plan HTTP 500".
AgentError plan_error_from_status(unsigned status, std::string_view body) {
    if (auto mapped = plan_error_from_code(body)) return std::move(*mapped);
    switch (status) {
    case 400: return plan_error_from_text(body, false);
    case 404: return plan_error_from_text(body, true);
    case 401: return AgentError::llm_auth(std::string(kSignInAgain));
    case 403: return AgentError::llm_auth("ChatGPT plan use is not permitted for this account or region");
    case 429: return plan_llm("ChatGPT plan is busy; retry shortly");
    case 503: return plan_llm("ChatGPT plan is temporarily unavailable; retry later");
    default: return plan_llm("ChatGPT plan HTTP " + std::to_string(status));
    }
}

// The body is serialized once, with sorted keys, and the same bytes go out on each send. Opening
// the stream and each later chunk wait are raced against the clock limit, while the HTTP client's
// own timeouts get the much larger backstop.
asio::awaitable<PlanResult> stream_plan_request(std::string url, ProviderClient& client, const AgentConfig& config,
                                                const json::value& body) {
    Clock& clock = *client.clock;
    const Clock::duration limit = clock_limit_subscription(config.llm_timeout);
    auto token = co_await client.credentials->token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    const std::string bytes = platform::json::write_sorted(body);
    for (int send = 1;; ++send) {
        platform::HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers.add("authorization", "Bearer " + std::string(token->expose()));
        req.headers.add("Accept", "text/event-stream");
        req.headers.add("content-type", "application/json");
        req.body = bytes;
        req.timeout = backstop(config.llm_timeout);
        const auto idle = backstop(config.llm_timeout);
        auto raced = co_await platform::with_timeout(clock, limit, client.http.open_stream(std::move(req), idle));
        if (!raced) co_return std::unexpected(plan_llm("ChatGPT plan request timed out"));
        auto& opened = *raced;
        if (!opened) {
            const bool timed_out = opened.error().kind == platform::FailureKind::Timeout;
            co_return std::unexpected(plan_llm(timed_out ? "ChatGPT plan request timed out" : "ChatGPT plan connection failed"));
        }
        const unsigned status = opened->status();
        // Only the first send may renew the token. The open stream is replaced by an empty one
        // before the renewed token is awaited, and a 401 on the second send falls through to the
        // status mapping as a sign-in error.
        if (status == 401 && send == 1) {
            *opened = platform::HttpStream();
            auto renewed = co_await client.credentials->token_after_rejection(std::move(*token));
            if (!renewed) co_return std::unexpected(std::move(renewed.error()));
            token = std::move(renewed);
            continue;
        }
        // Any 2xx status is read as an event stream. Any other status has its error body read and
        // mapped, which ends the loop.
        if (status >= 200 && status <= 299) co_return co_await read_plan_stream(*opened, clock, limit);
        const std::string error_body = co_await read_error_body(*opened, clock);
        co_return std::unexpected(plan_error_from_status(status, error_body));
    }
}

}  // namespace zorv::agent
