// A fake model provider: an HTTP/1.1 server on 127.0.0.1 (plain, or https with test certificates)
// that answers the provider routes from a script and records every request byte for byte. It
// writes its answers itself, so a test can make it lie about lengths, stall, cut a stream or close
// without answering. Runs on a thread of its own; the program `fake_provider` (main.cpp beside
// this library) wraps it for process-level tests.
//
//   auto fake = FakeProvider::start();
//   fake->script("/v1/messages", json_answer(200, canned::anthropic_answer({canned::anthropic_text("hi")})));
//   ... point the client at fake->base_url() ...
//   EXPECT_EQ(fake->requests().at(0).header("x-api-key"), "k");
#pragma once

#include <zorv/testing/tls_fixture.hpp>

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent
    HeaderList headers;  // in arrival order, names as sent
    std::string body;    // the raw bytes (de-chunked when sent chunked)
    std::chrono::system_clock::time_point at{};  // when it had arrived whole (wall time, to compare across processes)

    std::string_view path() const;  // target before '?'
    // The first value of `name`, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// One scripted answer. The body is written in pieces (cut at `splits`); every piece is one write,
// and one chunk when chunked.
struct ScriptedAnswer {
    enum class Framing {
        Length,      // Content-Length (the true one unless `content_length` says otherwise)
        Chunked,     // Transfer-Encoding: chunked
        UntilClose,  // neither: the body ends when the connection closes
    };
    unsigned status = 200;
    std::string reason;   // empty: the standard phrase
    HeaderList headers;   // written after the framing header, in this order
    std::string body;
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> content_length;  // a declared length that may lie; the connection closes after
    std::vector<std::size_t> splits;              // byte offsets into the body, ascending
    std::chrono::milliseconds delay_before_head{0};
    std::chrono::milliseconds delay_between_pieces{0};
    bool close_without_answer = false;
    // After this many body bytes the answer stops and the connection stays open until the client
    // closes it or the server stops.
    std::optional<std::size_t> stall_after_bytes;
    // A gate the answer waits at before its head (and before `delay_before_head`) until the test
    // opens it with `open_gate`: a request kept in flight exactly as long as the test needs.
    std::string gate;
};

// A JSON body with content-type application/json.
ScriptedAnswer json_answer(unsigned status, const boost::json::value& body);
ScriptedAnswer text_answer(unsigned status, std::string body);

struct SseEvent {
    std::string data;   // may hold line feeds: one data line each
    std::string event;  // the `event:` line; empty: none
};
SseEvent sse_json(const boost::json::value& data, std::string event = {});
SseEvent sse_done();  // data: [DONE]

struct SseOptions {
    bool crlf = false;                // line ends
    std::vector<std::size_t> splits;  // byte offsets; empty: one piece per event
    ScriptedAnswer::Framing framing = ScriptedAnswer::Framing::Chunked;
};
// A text/event-stream answer (status 200).
ScriptedAnswer sse_answer(const std::vector<SseEvent>& events, const SseOptions& options = {});
// The stream text of the events, as sse_answer writes it.
std::string sse_text(const std::vector<SseEvent>& events, bool crlf = false);

// The "fail at step n" knob. Steps are counted over the server's life, one for each answer head
// and one for each body piece written. A failure at a head step leaves the scripted answer in
// place for the next request, so a client that retries gets it.
struct FailAt {
    enum class Kind {
        Drop,    // close the connection instead of writing the step
        Stall,   // write nothing more; hold the connection open
        Status,  // at a head step: answer `status` with a JSON error body (at a body step: Drop)
    };
    std::size_t step = 1;  // 1-based
    Kind kind = Kind::Drop;
    unsigned status = 503;
    std::optional<std::string> retry_after;
};

// Where the failure knob struck: its step, the target of the request it hit, and whether the step
// was an answer head (else a body piece).
struct FailureHit {
    std::size_t step = 0;
    std::string target;
    bool head = true;
};

// Rules that answer Chat Completions requests for which no answer is queued, by where the request
// stands in its turn. The turn is what follows the last user message; its round is the number of
// assistant messages since. The first rule whose round fits (`round`: exactly; `min_round`: at
// least; neither: any) and whose captures all match gives the answer: `body` (JSON text) with every
// %NAME% replaced by its capture, escaped for a JSON string, and %SEQ% by the request's number. A
// capture is the first group of the last match of the first of its patterns that matches: in the
// last user message (`from` "user"), or in the turn's tool results, newest first ("tool"). A
// service test or a demo answers with it prompts whose ids it cannot know beforehand, and acts on
// what its tools returned.
//
// A rule with `each_event` answers every event the history shows, one per request, as a model that
// reads the whole conversation would: each match of `id` in a user message names an event, whose
// text runs from the match to the next blank line or closing tag; an event is answered once an
// assistant tool call's arguments match `answered` with its id and, with `answered_ok`, that call's
// tool result matches `answered_ok`. The rule takes the oldest event not answered: %EVENT% is its
// id, and captures `from` "event" read its text. With every event answered the rule does not match.
// With `group` (one group, read from an event's text) the rule answers, in the same request, every
// event not answered whose group reads as the oldest one's (a model that answers a whole thread at
// once): %EVENTS% is their ids joined by `join`. `delay` holds the answer back (a slow model).
struct ChatCapture {
    std::string name;
    std::string from = "user";
    std::vector<std::string> patterns;  // ECMAScript regular expressions with one group
};
struct EachEvent {
    std::string id;        // one group: the event's id
    std::string answered;  // one group: the id a tool call answers
    std::optional<std::string> answered_ok;
    std::optional<std::string> group;
    std::string join = " ";
};
struct ChatRule {
    std::optional<std::size_t> round;
    std::optional<std::size_t> min_round;
    std::vector<ChatCapture> captures;
    std::string body;
    std::optional<EachEvent> each_event;
    std::chrono::milliseconds delay{0};
};
// A rule file: {"path": "/chat/completions", "rules": [{"round": 0, "captures": [{"name": "THREAD",
// "from": "user", "patterns": ["..."]}], "each_event": {"id": "...", "answered": "...",
// "answered_ok": "...", "group": "...", "join": " "}, "delay_ms": 400, "json": <answer>}, ...]}; the path and its rules.
std::expected<std::pair<std::string, std::vector<ChatRule>>, std::string> read_chat_rules(std::string_view text);
std::optional<ScriptedAnswer> chat_rule_answer(const std::vector<ChatRule>& rules, const RecordedRequest& request,
                                               std::size_t seq);

struct FakeProviderOptions {
    std::optional<TestCertificates> tls;  // serve https with the server certificate
    // Each recorded request is also appended here as one JSON line {method,target,headers,body}.
    std::optional<std::filesystem::path> record_file;
    std::size_t body_limit = 64 * 1024 * 1024;
};

class FakeProvider {
public:
    // Binds an ephemeral port and starts serving; throws when the port cannot be bound.
    static std::unique_ptr<FakeProvider> start(FakeProviderOptions options = {});
    ~FakeProvider();  // stop()

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string base_url() const;

    // Queues an answer for requests to `path` (the target before '?'). A provider route with no
    // answer queued gets a canned success answer of its format; any other path a 404.
    void script(std::string path, ScriptedAnswer answer);
    // Rules for requests to `path` that find no queued answer (see ChatRule); replaces earlier ones.
    void respond(std::string path, std::vector<ChatRule> rules);
    // A catalog read in pages at `path`, for requests that find no queued answer: a request
    // without `page_token` gets the first page, one with a token the page after the one whose
    // "next_page_token" names it (a token no page names: 404). Each page is answered whole, so a
    // request repeated after a failure gets the same page again; `splits` cuts each answer's body
    // at these offsets. Replaces earlier pages of the path.
    void serve_pages(std::string path, std::vector<boost::json::value> pages, std::vector<std::size_t> splits = {});
    // Opens the gate `name` for good: answers waiting at it go on, later ones pass at once.
    void open_gate(std::string name);
    void fail_at(FailAt failure);
    void clear_failure();
    // The step the failure knob took, once it has; cleared with the failure.
    std::optional<FailureHit> failure_hit() const;

    std::vector<RecordedRequest> requests() const;
    // Steps taken so far (see FailAt).
    std::size_t steps() const;
    std::size_t answers_left(std::string_view path) const;

    // Closes every connection and joins the server's thread.
    void stop();

    struct Impl;

private:
    explicit FakeProvider(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Which format a path speaks, by its tail: "anthropic", "chat", "responses", "stream" (the
// subscription's /v1/responses when the request asks for text/event-stream) or nothing.
std::optional<std::string_view> provider_route_kind(std::string_view path, const RecordedRequest& request);

// Canned bodies of each provider format.
namespace canned {

struct Usage {
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
    std::optional<std::uint64_t> cached;       // cache reads
    std::optional<std::uint64_t> cache_write;  // Chat: prompt_tokens_details.cache_write_tokens; Anthropic: cache creation
    std::optional<std::uint64_t> total;        // Chat and Responses
};

struct Call {
    std::string id;
    std::string name;
    boost::json::value arguments = boost::json::object();
};

// Chat Completions: choices[0] with message {content, reasoning_content, tool_calls}.
boost::json::value chat_answer(std::string text, std::string finish_reason = "stop", std::vector<Call> calls = {},
                               std::optional<Usage> usage = {}, std::string reasoning = {});
// choices[0].finish_reason "error" with error {code, message, metadata.error_type}.
boost::json::value chat_error_in_200(boost::json::value code, std::optional<std::string> message = {},
                                     std::optional<std::string> error_type = {});

// Anthropic Messages.
boost::json::value anthropic_text(std::string text);
boost::json::value anthropic_thinking(std::string thinking, std::string signature = "sig");
boost::json::value anthropic_tool_use(const Call& call);
boost::json::value anthropic_answer(std::vector<boost::json::value> content, std::string stop_reason = "end_turn",
                                    std::optional<Usage> usage = {});

// Responses API.
boost::json::value responses_message(std::string text);
boost::json::value responses_reasoning(std::vector<std::string> summary);
boost::json::value responses_function_call(const Call& call);
boost::json::value responses_answer(std::vector<boost::json::value> output, std::string status = "completed",
                                    std::optional<std::string> incomplete_reason = {}, std::optional<Usage> usage = {});

// The subscription's event stream.
boost::json::value event_output_item_done(std::uint64_t output_index, boost::json::value item);
boost::json::value event_completed(boost::json::value response);
boost::json::value event_incomplete(boost::json::value response);
boost::json::value event_error(std::string code, std::string message = "failed", std::optional<std::string> param = {});
boost::json::value event_failed(std::string code, std::string message = "failed");

// Error bodies: {"error": {message, type?, code?, param?}}.
boost::json::value openai_error(std::string message, std::optional<std::string> type = {},
                                std::optional<boost::json::value> code = {}, std::optional<std::string> param = {});
// OpenRouter's {"error": {code, message, metadata: {error_type}}}.
boost::json::value openrouter_error(std::int64_t code, std::string message, std::optional<std::string> error_type = {});

inline constexpr std::string_view kContextLengthText =
    "This model's maximum context length is 200000 tokens. However, your messages resulted in 250000 tokens.";
inline constexpr std::string_view kNoImageEndpointsText = "No endpoints found that support image input";
inline constexpr std::string_view kNoParameterEndpointsText = "No endpoints found that can handle the requested parameters";
inline constexpr std::string_view kEffortRejectedText =
    "Unsupported value: 'reasoning_effort' does not support 'minimal' with this model. Supported values are: 'low', "
    "'medium', and 'high'.";
inline constexpr std::string_view kResponsesApiHintText =
    "This model is only supported in v1/responses and not in v1/chat/completions. Please use the Responses API instead.";
inline constexpr std::string_view kInsufficientCreditsText = "Insufficient credits";
inline constexpr std::string_view kUsageLimitCode = "subscription_sharing_usage_limit_exceeded";
inline constexpr std::string_view kScopeNotAuthorizedCode = "chatpass_v2_scope_not_authorized";
inline constexpr std::string_view kUnsupportedCapabilityCode = "subscription_sharing_unsupported_capability";

// An error body of exactly `bytes` bytes (JSON, its message padded).
std::string error_body_of_size(std::size_t bytes);

// The model catalogs of a Databricks workspace and of the ChatGPT plan's backend.
inline constexpr std::string_view kServingEndpointsPath = "/api/2.0/serving-endpoints";
inline constexpr std::string_view kGatewayEndpointsPath = "/api/ai-gateway/v2/endpoints";
inline constexpr std::string_view kModelServicesPath = "/api/2.1/unity-catalog/model-services";

// {"name", "state": {"ready"}, "task"}: absent members for none.
boost::json::value serving_endpoint(std::string name, std::optional<std::string> ready = "READY",
                                    std::optional<std::string> task = "llm/v1/chat");
// {"endpoints": [...]}.
boost::json::value serving_endpoints(std::vector<boost::json::value> endpoints);
// {"name", "created_timestamp"}: the timestamp as given (an integer, a text, anything), or absent.
boost::json::value gateway_endpoint(std::string name, std::optional<boost::json::value> created = {});
// {"name": "model-services/<id>", "supported_api_types": [...]}: the types absent for none.
boost::json::value model_service(std::string id, std::optional<std::vector<std::string>> api_types = {});
// {<member>: [...], "next_page_token": <next>}; the token absent for none. The member is "endpoints"
// for the workspace endpoint catalog and "model_services" for the model-service catalog.
boost::json::value catalog_page(std::string_view member, std::vector<boost::json::value> items,
                                std::optional<std::string> next = {});
// A ChatGPT catalog entry: {"slug", "display_name", "visibility", "supported_reasoning_levels":
// [{"effort"}...], "default_reasoning_level"}; absent members for none.
boost::json::value chatgpt_model(std::string slug, std::optional<std::string> display_name = {},
                                 std::string visibility = "list", std::vector<std::string> efforts = {},
                                 std::optional<std::string> default_effort = {});
// {"models": [...]}.
boost::json::value chatgpt_models(std::vector<boost::json::value> models);

}  // namespace canned

}  // namespace zorv::testing
