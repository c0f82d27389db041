// The fake provider's answer builders: JSON and event-stream answers, and canned bodies of each
// provider format.
#include <zorv/testing/fake_provider.hpp>

#include <zorv/platform/json.hpp>

namespace zorv::testing {

namespace json = boost::json;

// Builds a JSON answer: the status and a JSON content type are set, and the body is the value's
// compact text. Every other answer field keeps its default, so framing, splits and delays are left
// for the caller to set.
ScriptedAnswer json_answer(unsigned status, const json::value& body) {
    ScriptedAnswer a;
    a.status = status;
    a.headers.emplace_back("content-type", "application/json");
    a.body = platform::json::write_compact(body);
    return a;
}

// The text twin of json_answer: the body is moved in as is and marked as UTF-8 plain text.
ScriptedAnswer text_answer(unsigned status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    a.body = std::move(body);
    return a;
}

// Serializes the value compactly as the event's data, so an object can go straight into an event
// stream.
SseEvent sse_json(const json::value& data, std::string event) {
    return SseEvent{platform::json::write_compact(data), std::move(event)};
}

// The stream terminator used by Chat Completions streams: data "[DONE]" with no event name.
SseEvent sse_done() { return SseEvent{"[DONE]", {}}; }

namespace {

// Formats one event: an optional "event:" line, then one "data:" line per line of data, then a
// blank line. For example, data "a\nb" with eol "\n" and no name gives "data: a\ndata: b\n\n".
// Empty data still yields "data: \n\n", and a trailing newline in data adds an empty "data: "
// line.
std::string event_text(const SseEvent& e, std::string_view eol) {
    std::string out;
    if (!e.event.empty()) out += "event: " + e.event + std::string(eol);
    std::string_view data = e.data;
    for (;;) {
        const auto lf = data.find('\n');
        out += "data: ";
        out += data.substr(0, lf);
        out += eol;
        if (lf == std::string_view::npos) break;
        data.remove_prefix(lf + 1);
    }
    // The blank line ends the event; without it a client would merge it with the next one.
    out += eol;
    return out;
}

}  // namespace

// Gives the same text that sse_answer puts in its body, for tests that compare against the bytes
// sent.
std::string sse_text(const std::vector<SseEvent>& events, bool crlf) {
    std::string out;
    for (const auto& e : events) out += event_text(e, crlf ? "\r\n" : "\n");
    return out;
}

// Concatenates the formatted events into one body. When the caller gives no splits, the body
// length after each event is recorded. Two events of 10 and 12 bytes thus give splits {10, 22},
// one cut at each event's end. The status is not set here.
ScriptedAnswer sse_answer(const std::vector<SseEvent>& events, const SseOptions& options) {
    ScriptedAnswer a;
    a.framing = options.framing;
    a.headers.emplace_back("content-type", "text/event-stream");
    a.headers.emplace_back("cache-control", "no-cache");
    for (const auto& e : events) {
        a.body += event_text(e, options.crlf ? "\r\n" : "\n");
        if (options.splits.empty()) a.splits.push_back(a.body.size());
    }
    // Caller splits replace the per-event cuts wholesale rather than merging with them.
    if (!options.splits.empty()) a.splits = options.splits;
    return a;
}

namespace canned {

namespace {

// Writes the key only when the count is present, so an unknown count is left out of the body
// rather than sent as zero.
void put_count(json::object& o, std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) o[key] = *v;
}

// The Chat Completions usage shape. Cached and cache-write counts nest under
// prompt_tokens_details, which is added only when at least one of them is present.
json::object chat_usage(const Usage& u) {
    json::object o;
    put_count(o, "prompt_tokens", u.input);
    put_count(o, "completion_tokens", u.output);
    put_count(o, "total_tokens", u.total);
    json::object details;
    put_count(details, "cached_tokens", u.cached);
    put_count(details, "cache_write_tokens", u.cache_write);
    if (!details.empty()) o["prompt_tokens_details"] = std::move(details);
    return o;
}

// Chat Completions and Responses carry tool arguments as a JSON-encoded string, whereas
// anthropic_tool_use embeds the arguments value directly as "input".
std::string arguments_text(const Call& c) { return platform::json::write_compact(c.arguments); }

}  // namespace

// Builds a one-choice chat.completion body at index 0. Content is always written, even when empty.
// reasoning_content appears only for non-empty reasoning, tool_calls only when there are calls,
// and usage only when given.
json::value chat_answer(std::string text, std::string finish_reason, std::vector<Call> calls, std::optional<Usage> usage,
                        std::string reasoning) {
    json::object message{{"role", "assistant"}, {"content", std::move(text)}};
    if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
    if (!calls.empty()) {
        json::array entries;
        for (const auto& c : calls)
            entries.emplace_back(json::object{{"id", c.id},
                                              {"type", "function"},
                                              {"function", {{"name", c.name}, {"arguments", arguments_text(c)}}}});
        message["tool_calls"] = std::move(entries);
    }
    json::object body{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"choices", json::array{json::object{{"index", 0},
                                                           {"message", std::move(message)},
                                                           {"finish_reason", std::move(finish_reason)}}}}};
    if (usage) body["usage"] = chat_usage(*usage);
    return body;
}

// An error carried inside a choice with finish_reason "error", with no id or message. The code is
// a JSON value, so it may be a number or a string. metadata.error_type is added only when a type
// is given.
json::value chat_error_in_200(json::value code, std::optional<std::string> message, std::optional<std::string> error_type) {
    json::object error{{"code", std::move(code)}};
    if (message) error["message"] = *message;
    if (error_type) error["metadata"] = json::object{{"error_type", *error_type}};
    return json::object{
        {"choices", json::array{json::object{{"index", 0}, {"finish_reason", "error"}, {"error", std::move(error)}}}}};
}

// An Anthropic text content block; anthropic_answer takes a list of such blocks.
json::value anthropic_text(std::string text) { return json::object{{"type", "text"}, {"text", std::move(text)}}; }

// A thinking block; the signature is passed through untouched, empty or not.
json::value anthropic_thinking(std::string thinking, std::string signature) {
    return json::object{{"type", "thinking"}, {"thinking", std::move(thinking)}, {"signature", std::move(signature)}};
}

json::value anthropic_tool_use(const Call& call) {
    return json::object{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}};
}

// Anthropic message body with the content blocks copied into an array. In usage, cached maps to
// cache_read_input_tokens and cache_write to cache_creation_input_tokens. The total is never
// written in this format.
json::value anthropic_answer(std::vector<json::value> content, std::string stop_reason, std::optional<Usage> usage) {
    json::object body{{"id", "msg_fake"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", json::array(content.begin(), content.end())},
                      {"stop_reason", std::move(stop_reason)}};
    if (usage) {
        json::object u;
        put_count(u, "input_tokens", usage->input);
        put_count(u, "output_tokens", usage->output);
        put_count(u, "cache_read_input_tokens", usage->cached);
        put_count(u, "cache_creation_input_tokens", usage->cache_write);
        body["usage"] = std::move(u);
    }
    return body;
}

// A Responses output item holding a single output_text part.
json::value responses_message(std::string text) {
    return json::object{{"type", "message"},
                        {"role", "assistant"},
                        {"content", json::array{json::object{{"type", "output_text"}, {"text", std::move(text)}}}}};
}

// Each summary string becomes a summary_text entry; an empty list gives an empty summary array
// rather than no key.
json::value responses_reasoning(std::vector<std::string> summary) {
    json::array entries;
    for (auto& s : summary) entries.emplace_back(json::object{{"type", "summary_text"}, {"text", std::move(s)}});
    return json::object{{"type", "reasoning"}, {"summary", std::move(entries)}};
}

// Responses function calls name the id "call_id" and carry arguments as a string.
json::value responses_function_call(const Call& call) {
    return json::object{
        {"type", "function_call"}, {"call_id", call.id}, {"name", call.name}, {"arguments", arguments_text(call)}};
}

// Responses body. incomplete_details appears only with a reason. Usage writes input, output and
// total counts, and cached goes under input_tokens_details. cache_write is not written in this
// format.
json::value responses_answer(std::vector<json::value> output, std::string status,
                             std::optional<std::string> incomplete_reason, std::optional<Usage> usage) {
    json::object body{{"id", "resp_fake"},
                      {"object", "response"},
                      {"status", std::move(status)},
                      {"output", json::array(output.begin(), output.end())}};
    if (incomplete_reason) body["incomplete_details"] = json::object{{"reason", *incomplete_reason}};
    if (usage) {
        json::object u;
        put_count(u, "input_tokens", usage->input);
        put_count(u, "output_tokens", usage->output);
        put_count(u, "total_tokens", usage->total);
        if (usage->cached) u["input_tokens_details"] = json::object{{"cached_tokens", *usage->cached}};
        body["usage"] = std::move(u);
    }
    return body;
}

// Stream event reporting one finished output item at the given position in the output list.
json::value event_output_item_done(std::uint64_t output_index, json::value item) {
    return json::object{{"type", "response.output_item.done"}, {"output_index", output_index}, {"item", std::move(item)}};
}

json::value event_completed(json::value response) {
    return json::object{{"type", "response.completed"}, {"response", std::move(response)}};
}

json::value event_incomplete(json::value response) {
    return json::object{{"type", "response.incomplete"}, {"response", std::move(response)}};
}

// A top-level stream error event; param is included only when given.
json::value event_error(std::string code, std::string message, std::optional<std::string> param) {
    json::object error{{"code", std::move(code)}, {"message", std::move(message)}};
    if (param) error["param"] = *param;
    return json::object{{"type", "error"}, {"error", std::move(error)}};
}

// A response.failed event whose response carries only status "failed" and the error, with no id or
// output.
json::value event_failed(std::string code, std::string message) {
    return json::object{
        {"type", "response.failed"},
        {"response",
         {{"status", "failed"}, {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}}};
}

// OpenAI-style error body; type, code and param appear only when given, and code may be any JSON
// value.
json::value openai_error(std::string message, std::optional<std::string> type, std::optional<json::value> code,
                         std::optional<std::string> param) {
    json::object error{{"message", std::move(message)}};
    if (type) error["type"] = *type;
    if (code) error["code"] = *code;
    if (param) error["param"] = *param;
    return json::object{{"error", std::move(error)}};
}

// Error body in OpenRouter's shape, with an integer code and an optional metadata.error_type.
json::value openrouter_error(std::int64_t code, std::string message, std::optional<std::string> error_type) {
    json::object error{{"code", code}, {"message", std::move(message)}};
    if (error_type) error["metadata"] = json::object{{"error_type", *error_type}};
    return json::object{{"error", std::move(error)}};
}

// Pads the empty message of a minimal error body with 'x' characters between its two quotes. The
// body then measures exactly the requested size. For example, with a frame of 25 bytes and a
// request for 100, 75 characters are inserted. A request at or below the frame size returns the
// frame unchanged, so the body is longer than asked.
std::string error_body_of_size(std::size_t bytes) {
    const std::string frame = platform::json::write_compact(openai_error(""));
    std::string body = frame;
    if (bytes > frame.size()) body.insert(frame.find("\"\"") + 1, std::string(bytes - frame.size(), 'x'));
    return body;
}

// An endpoint entry; state.ready and task are each added only when given.
json::value serving_endpoint(std::string name, std::optional<std::string> ready, std::optional<std::string> task) {
    json::object e{{"name", std::move(name)}};
    if (ready) e["state"] = json::object{{"ready", *ready}};
    if (task) e["task"] = *task;
    return e;
}

json::value serving_endpoints(std::vector<json::value> endpoints) {
    return json::object{{"endpoints", json::array(endpoints.begin(), endpoints.end())}};
}

// created_timestamp takes any JSON value, so tests can send it as a number, a string or something
// malformed.
json::value gateway_endpoint(std::string name, std::optional<json::value> created) {
    json::object e{{"name", std::move(name)}};
    if (created) e["created_timestamp"] = *created;
    return e;
}

// The id is prefixed with "model-services/" in the name. supported_api_types is omitted entirely
// when not given, which differs from an empty list.
json::value model_service(std::string id, std::optional<std::vector<std::string>> api_types) {
    json::object e{{"name", "model-services/" + id}};
    if (api_types) e["supported_api_types"] = json::array(api_types->begin(), api_types->end());
    return e;
}

// The caller chooses the array's member name. next_page_token is present only while more pages
// follow.
json::value catalog_page(std::string_view member, std::vector<json::value> items, std::optional<std::string> next) {
    json::object page{{member, json::array(items.begin(), items.end())}};
    if (next) page["next_page_token"] = *next;
    return page;
}

// supported_reasoning_levels is always written, as an empty array when there are no efforts.
// display_name and default_reasoning_level are optional.
json::value chatgpt_model(std::string slug, std::optional<std::string> display_name, std::string visibility,
                          std::vector<std::string> efforts, std::optional<std::string> default_effort) {
    json::object m{{"slug", std::move(slug)}, {"visibility", std::move(visibility)}};
    if (display_name) m["display_name"] = *display_name;
    json::array levels;
    for (auto& e : efforts) levels.push_back(json::object{{"effort", std::move(e)}});
    m["supported_reasoning_levels"] = std::move(levels);
    if (default_effort) m["default_reasoning_level"] = *default_effort;
    return m;
}

json::value chatgpt_models(std::vector<json::value> models) {
    return json::object{{"models", json::array(models.begin(), models.end())}};
}

}  // namespace canned

}  // namespace zorv::testing
