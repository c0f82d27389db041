// The model providers' answers on arbitrary bytes: the readers of Chat Completions, OpenRouter,
// Anthropic and Responses answers, and the classification of failed requests. An answer read keeps
// the records' promises (tool calls named, ids never empty, no model filled in; Chat Completions
// ids unique, as a repeated one is renamed there); a failure always has its text, and statuses
// that are retried never classify.
//
// The input: one byte picks the reader (modulo 5), then the answer's body; the classification
// takes two bytes of status and one of Retry-After before the body.
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"
#include "llm/anthropic.hpp"
#include "llm/chat.hpp"
#include "llm/classify.hpp"
#include "llm/responses.hpp"
#include "llm/subscription.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace zorv::agent;
namespace json = zorv::platform::json;

namespace {

using zorv::fuzz::check;

using Reader = std::expected<LlmResponse, AgentError> (*)(const boost::json::value&);

void read_answer(Reader reader, std::string_view body, std::size_t max_calls, bool unique_ids) {
    // As the attempt engine reads a body.
    auto parsed = json::parse(body);
    if (!parsed) return;
    auto read = reader(*parsed);
    if (!read) {
        check(!read.error().message.empty() && !fmt_agent_error(read.error()).empty());
        return;
    }
    check(!read->served_model);
    check(read->tool_calls.size() <= max_calls);
    check(!read->input_tokens_overflow || !read->usage.input_tokens);
    std::set<std::string> ids;
    for (const auto& call : read->tool_calls) {
        check(!call.id.empty() && !call.name.empty());
        check(ids.insert(call.id).second || !unique_ids);
    }
    // The same answer reads the same way twice.
    auto again = reader(*parsed);
    check(again && *again == *read);
}

void classify(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const unsigned status = 100 + ((unsigned(data[0]) << 8 | data[1]) % 500);
    const std::string_view body = zorv::fuzz::as_text(data + 3, size - 3);

    zorv::platform::HttpHeaders headers;
    headers.add("Retry-After", std::to_string(data[2] % 100));
    const auto retry_after = retry_after_of(headers);
    check(!retry_after || (retry_after->count() >= 1 && retry_after->count() <= 60));
    headers = {};
    headers.add("Retry-After", std::string(body));
    if (auto wait = retry_after_of(headers)) check(wait->count() >= 1 && wait->count() <= 60);

    const auto failure = classify_http_failure(status, body);
    check(failure.has_value() == !(status == 429 || (status >= 499 && status <= 599)));
    if (failure) check(!fmt_agent_error(*failure).empty());
    const auto wait = retry_wait(status, body, retry_after);
    check(!wait || (wait == retry_after && (status == 429 || status == 503)));

    const bool effort = is_effort_unsupported(body);
    if (effort) check(!requires_responses_api(body));
    for (std::optional<Effort> rejected : {std::optional<Effort>(), std::optional<Effort>(Effort::High)}) {
        const auto efforts = supported_efforts_from_error(body, rejected);
        for (std::size_t i = 0; i < efforts.size(); ++i) {
            check(!rejected || efforts[i] != *rejected);
            check(std::find(efforts.begin() + i + 1, efforts.end(), efforts[i]) == efforts.end());
        }
    }
    (void)is_context_exceeded(body);
    (void)is_image_input_unsupported(body);

    const auto plan = plan_error_from_status(status, body);
    check(plan.message.starts_with("ChatGPT plan"));
    if (auto code = plan_error_from_code(body)) check(code->message.starts_with("ChatGPT plan"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view body = zorv::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: read_answer(parse_chat_response, body, SIZE_MAX, true); break;
        case 1: read_answer(parse_openrouter_response, body, SIZE_MAX, true); break;
        // The native content goes back verbatim, so its ids stay as sent.
        case 2: read_answer(parse_anthropic_response, body, kMaxAnthropicToolCalls, false); break;
        case 3: read_answer(parse_responses_response, body, SIZE_MAX, false); break;
        default: classify(data + 1, size - 1); break;
    }
    return 0;
}
