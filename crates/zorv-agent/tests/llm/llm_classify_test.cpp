// Provider failure classification: text tests, the status table, retry waits, durations,
// transport texts, exhausted retries and the one-time switch to the Responses API.
#include <gtest/gtest.h>

#include "llm/classify.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/http_server.hpp>
#include <zorv/platform/log.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <thread>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using K = AgentError::Kind;

// Drives classify_http_failure over a table of status and body pairs. An empty optional leaves the
// failure to the retry loop, and every other row is the exact error the caller gets back.
TEST(ClassifyHttpFailure, StatusAndBodyTable) {
    // This body matches both the context-window test and the image-input test, so the rows that
    // use it show which check wins for each status: at 404 the image kind wins, and at 400 the
    // context kind wins.
    const std::string both = "Context window exceeded; also: No endpoints found that support image input";
    struct Case {
        unsigned status;
        std::string body;
        std::optional<AgentError> expected;  // nothing: retried
    };
    // 401 and 403 give LlmAuth with the bare body, even when the body names a context window.
    // Other errors get the status line and reason in front, with "<unknown status code>" for codes
    // such as 498 and 600. Image-input and effort rejections keep the bare body. 429, 499 and
    // every code from 500 to 599 are retried, while 600 is not.
    const Case cases[] = {
        {401, "bad key", AgentError{K::LlmAuth, "bad key"}},
        {403, "context window", AgentError{K::LlmAuth, "context window"}},
        {404, "no such model", AgentError{K::LlmModelNotFound, "404 Not Found: no such model"}},
        {404, both, AgentError{K::UnsupportedImageInput, both}},
        {400, both, AgentError{K::LlmContextExceeded, "400 Bad Request: " + both}},
        {400, "prompt is too long: 250000 tokens", AgentError{K::LlmContextExceeded, "400 Bad Request: prompt is too long: 250000 tokens"}},
        {400, "model x is not a multimodal model", AgentError{K::UnsupportedImageInput, "model x is not a multimodal model"}},
        {400, R"({"error":{"param":"reasoning_effort","message":"nope"}})",
         AgentError{K::LlmUnsupportedEffort, R"({"error":{"param":"reasoning_effort","message":"nope"}})"}},
        {400, "temperature too high", AgentError{K::Llm, "400 Bad Request: temperature too high"}},
        {402, "Insufficient credits", AgentError{K::Llm, "402 Payment Required: Insufficient credits"}},
        {418, "", AgentError{K::Llm, "418 I'm a teapot: "}},
        {498, "x", AgentError{K::Llm, "498 <unknown status code>: x"}},
        {429, "slow down", std::nullopt},
        {499, "client closed", std::nullopt},
        {500, "boom", std::nullopt},
        {599, "", std::nullopt},
        {600, "odd", AgentError{K::Llm, "600 <unknown status code>: odd"}},
    };
    for (const auto& c : cases) {
        // The trace labels a failing row with its status and body, since the loop alone would not
        // show which row broke.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(classify_http_failure(c.status, c.body), c.expected);
    }
    // The formatted text puts the kind's label in front of the message, so the context kind reads
    // "llm context exceeded: " followed by the status line and body.
    EXPECT_EQ(fmt_agent_error(*classify_http_failure(400, both)), "llm context exceeded: 400 Bad Request: " + both);
}

// Decides whether a 400 body complains about the reasoning effort, as opposed to a body that
// merely mentions the field.
TEST(TextTests, EffortRejection) {
    struct Case {
        std::string_view body;
        bool rejected;
    };
    // A JSON param that is a string decides on its own. Naming an effort field counts, such as
    // Reasoning.Effort in mixed case or output_config.effort. Naming another field does not count,
    // even when the message mentions reasoning_effort. A param that is not a string, such as 7,
    // falls back to the message. In plain text, word order and the underscore form matter, as the
    // two "unsupported value" rows show. A text that also asks for the Responses API is not taken
    // as an effort rejection.
    const Case cases[] = {
        {R"({"error":{"param":"temperature","message":"reasoning_effort is not supported"}})", false},
        {R"({"error":{"param":"Reasoning.Effort","message":"bad"}})", true},
        {R"({"param":"output_config.effort"})", true},
        {R"({"error":{"param":7,"message":"reasoning_effort: not supported"}})", true},
        {"reasoning.effort: unsupported value", true},
        {"unsupported value for reasoning.effort", false},
        {"unsupported_value for reasoning.effort", true},
        {"Thinking effort: Input should be 'low' or 'high'", true},
        {"reasoning_effort mentioned without a complaint", false},
        {"invalid value somewhere", false},
        {"reasoning_effort is not supported; use the Responses API", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(is_effort_unsupported(c.body), c.rejected);
    }
}

TEST(TextTests, ContextImageAndResponsesHints) {
    // Matching ignores case, and a bare "context length" with no complaint about exceeding it does
    // not count.
    EXPECT_TRUE(is_context_exceeded("This model's MAXIMUM CONTEXT LENGTH is 8192"));
    EXPECT_TRUE(is_context_exceeded(R"({"code":"context_length_exceeded"})"));
    EXPECT_FALSE(is_context_exceeded("context length"));
    EXPECT_TRUE(is_image_input_unsupported("No endpoints found that support image input"));
    // Only the image-input wording counts; the same "No endpoints found" prefix about other
    // parameters is not an image failure.
    EXPECT_FALSE(is_image_input_unsupported("No endpoints found that can handle the requested parameters"));
    // The path form and the "Responses API" phrase are both accepted regardless of case, while the
    // plain word "responses" is not.
    EXPECT_TRUE(requires_responses_api("only supported in /V1/RESPONSES"));
    EXPECT_TRUE(requires_responses_api("Please use the Responses API."));
    EXPECT_FALSE(requires_responses_api("responses are slow"));
}

// Reads the efforts a provider says it accepts out of its error text: in the order written,
// without duplicates, and without the effort that was just rejected.
TEST(SupportedEfforts, ReadFromTheText) {
    using E = Effort;
    struct Case {
        std::string_view text;
        std::optional<Effort> rejected;
        std::vector<Effort> expected;
    };
    // Names are read only after a marker such as "supported values are", "one of", "supported:" or
    // "Input should be", and only as whole words. So "low" before the marker is skipped, "xhigh"
    // is XHigh rather than High, "highest" gives nothing, and text with no marker yields an empty
    // list. In the second row, "high, high, max" with Max rejected leaves just High.
    const Case cases[] = {
        {"Supported values are: low, medium and high.", E::Minimal, {E::Low, E::Medium, E::High}},
        {"must be one of high, high, max", E::Max, {E::High}},
        {"low is bad; supported: 'none', 'xhigh' (not highest)", std::nullopt, {E::None, E::XHigh}},
        // The scan starts after the marker that ends first.
        {"one of medium; supported values: low", std::nullopt, {E::Medium, E::Low}},
        {"Input should be 'minimal' or 'low'", E::Low, {E::Minimal}},
        {"low medium high", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(supported_efforts_from_error(c.text, c.rejected), c.expected);
    }
}

// Parses the retry-after header into whole seconds. An absent, zero, negative, non-numeric,
// fractional, date-form, overflowing or control-character value gives no wait.
TEST(RetryAfter, HeaderValues) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::seconds> expected;
    };
    // Surrounding spaces and a leading plus are accepted, and a large value is capped: "120" comes
    // back as 60s, the same as "60".
    const Case cases[] = {
        {"120", 60s}, {"7", 7s}, {" 5 ", 5s}, {"+5", 5s}, {"60", 60s}, {"0", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"5\x01", std::nullopt}, {"1.5", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        // The unrelated Content-Type header shows the lookup picks out retry-after alone. The
        // header is added only when the row has a value, so the last row sends none at all.
        platform::HttpHeaders headers{{"Content-Type", "application/json"}};
        if (c.value) headers.add("retry-after", *c.value);
        EXPECT_EQ(retry_after_of(headers), c.expected);
    }
}

// Chooses whether a failed attempt waits for the provider's retry-after or for the runner's own
// backoff.
TEST(RetryWait, ProviderDelayOrBackoff) {
    const std::string overloaded = R"({"error":{"metadata":{"error_type":"provider_overloaded"}}})";
    const std::string other_type = R"({"error":{"metadata":{"error_type":"rate_limit"}}})";
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::chrono::seconds> retry_after;
        std::optional<std::chrono::seconds> expected;  // nothing: the runner's backoff
    };
    // A 429 uses retry-after whenever it is present, whatever the body. A 503 uses it only when
    // the JSON body's error.metadata.error_type is "provider_overloaded", so another type or a
    // non-JSON body falls back. A 500 ignores it even with that type.
    const Case cases[] = {
        {503, overloaded, 7s, 7s},
        {503, other_type, 7s, std::nullopt},
        {503, "not json", 7s, std::nullopt},
        {429, other_type, 3s, 3s},
        {429, "plain", 3s, 3s},
        {429, "plain", std::nullopt, std::nullopt},
        {500, overloaded, 7s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(retry_wait(c.status, c.body, c.retry_after), c.expected);
    }
}

// Whole seconds print as seconds. Other values of a second or more print as seconds with a trimmed
// fraction, and anything below a second prints as milliseconds with a trimmed fraction.
TEST(DurationText, SecondsAndMilliseconds) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string_view text;
    };
    // 1500ms is "1.5s" and one second plus one nanosecond keeps all nine digits. 999999999ns is
    // "999.999999ms", 250us is "0.25ms" and zero is "0ms".
    const Case cases[] = {
        {120s, "120s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {12500ms, "12.5s"}, {1s, "1s"},
        {1s + 1ns, "1.000000001s"}, {999999999ns, "999.999999ms"}, {250us, "0.25ms"}, {0ns, "0ms"}, {301s, "301s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

// Builds the texts for a failed request and for a failed body read from the transport error's kind
// and the limit passed in.
TEST(TransportTexts, ByKind) {
    using TK = TransportError::Kind;
    const TransportError connect{TK::ConnectTimeout, "connect to h timed out after 10s"};
    const TransportError timeout{TK::Timeout, "request to h timed out after 240s"};
    const TransportError other{TK::Other, "connect to h failed: Connection refused"};
    // The connect text reports the 10s from the error itself and ignores the 240s limit passed in.
    // It reads the same for the request and for the body read.
    EXPECT_EQ(transport_error_text(connect, 240s), "connect timeout: no connection established within 10s");
    EXPECT_EQ(body_read_error_text(connect, 240s), "connect timeout: no connection established within 10s");
    // A read timeout formats the passed limit with duration_text, so 1500ms shows as 1.5s, and
    // points to the timeout setting.
    EXPECT_EQ(transport_error_text(timeout, 1500ms),
              "read timeout: no response bytes received within 1.5s (consider raising ZORV_AGENT_LLM_TIMEOUT_SECS)");
    EXPECT_EQ(body_read_error_text(timeout, 120s),
              "request timed out: response did not complete within 120s (consider raising ZORV_AGENT_LLM_TIMEOUT_SECS)");
    // Any other kind keeps the transport's message and changes only the prefix: "transport:" for
    // the request, "body read:" for the body.
    EXPECT_EQ(transport_error_text(other, 1s), "transport: connect to h failed: Connection refused");
    EXPECT_EQ(body_read_error_text(other, 1s), "body read: connect to h failed: Connection refused");
}

// The kinds are read from what the platform client really reports.
TEST(TransportTexts, KindsOfRealClientFailures) {
    // Two threads run the runtime, so the accept handler and the client's work may run at once;
    // the held sockets are guarded by a mutex for that reason.
    platform::Runtime rt{2};
    namespace asio = boost::asio;
    // A port that accepts but never speaks: TLS never completes (connect timeout), plain HTTP never
    // answers (request timeout).
    asio::ip::tcp::acceptor silent(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(silent.local_endpoint().port());
    // Accepted sockets are kept here so their connections stay open and silent. Dropping one would
    // close its connection, and the client would no longer be waiting on a silent peer.
    std::vector<asio::ip::tcp::socket> held;
    std::mutex held_mutex;
    // Re-arms the accept after each connection, so every request against the silent port is taken
    // and held.
    std::function<void()> accept = [&] {
        silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
            // An error, such as the cancel when the acceptor is closed at the end, ends the chain
            // instead of re-arming.
            if (ec) return;
            std::lock_guard lock(held_mutex);
            held.push_back(std::move(s));
            accept();
        });
    };
    accept();
    // Binding to port 0 reserves a free port, and closing the acceptor at once leaves that port
    // with no listener, so a connect to it is refused.
    asio::ip::tcp::acceptor closed(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = std::to_string(closed.local_endpoint().port());
    closed.close();

    // Each limit short only where it is the one to run out: a busy machine may take a while to
    // see a loopback connect through.
    const auto kind_of = [&](std::string url, std::chrono::milliseconds connect, std::chrono::milliseconds request) {
        // Each call builds a fresh client with its own limits, sends one POST and returns the kind
        // that transport_error_of reads from the failure.
        platform::HttpClientOptions options;
        options.connect_timeout = connect;
        options.request_timeout = request;
        auto client = platform::HttpClient::create(options);
        EXPECT_TRUE(client);
        // Without a client the row cannot run; returning Other lets the failed expectation above
        // report it instead of dereferencing null.
        if (!client) return TransportError::Kind::Other;
        platform::HttpRequest req;
        req.method = "POST";
        req.url = std::move(url);
        auto r = rt.block_on(client->send(std::move(req)));
        EXPECT_FALSE(r);
        // A request that somehow succeeded also maps to Other, so the row's expected kind cannot
        // match by accident.
        return r ? TransportError::Kind::Other : transport_error_of(r.error()).kind;
    };
    // Over https the TCP connect succeeds but the TLS handshake gets no reply, and the 150ms
    // connect limit runs out. The handshake therefore counts as part of connecting.
    EXPECT_EQ(kind_of("https://127.0.0.1:" + port + "/v1/messages", 150ms, 60s), TransportError::Kind::ConnectTimeout);
    // Over plain http the request is sent and nothing comes back, so the 300ms request limit runs
    // out and the kind is Timeout.
    EXPECT_EQ(kind_of("http://127.0.0.1:" + port + "/v1/messages", 30s, 300ms), TransportError::Kind::Timeout);
    // The closed port refuses the connection outright, which is Connect rather than either
    // timeout.
    EXPECT_EQ(kind_of("http://127.0.0.1:" + closed_port + "/v1/messages", 30s, 60s), TransportError::Kind::Connect);
    // Closing the acceptor cancels the pending accept, whose handler then returns at its error
    // check.
    silent.close();
}

// Wraps the last error with the total time and attempt count, and warns when the stall is long.
TEST(CumulativeFailure, SuffixAndStallWarning) {
    platform::log::CaptureSink sink;
    // One attempt reads "1 attempt" in the singular, and 12.5s is short enough that nothing is
    // logged.
    EXPECT_EQ(cumulative_failure(12500ms, 1, "503 Service Unavailable: x"),
              AgentError::llm("503 Service Unavailable: x (cumulative 12.5s, 1 attempt)"));
    EXPECT_TRUE(sink.records().empty());

    // 301s over three attempts gives the plural suffix and one warning. The warning names the
    // stall and the original message, with the duration formatted by duration_text.
    EXPECT_EQ(fmt_agent_error(cumulative_failure(301s, 3, "read timeout")),
              "llm: read timeout (cumulative 301s, 3 attempts)");
    auto warnings = sink.find("zorv_agent::llm", "llm: cumulative stall 301s across 3 attempts (read timeout)");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
    EXPECT_EQ(warnings[0].field("cumulative_stall"), "301s");
    EXPECT_EQ(warnings[0].field("attempts"), "3");

    // The record count stays at two through these calls; 299.999s, just under 300s, adds nothing.
    cumulative_failure(300s, 2, "m");
    EXPECT_EQ(sink.records().size(), 2u);
    cumulative_failure(299999ms, 2, "m");
    EXPECT_EQ(sink.records().size(), 2u);
}

// The first failure whose text asks for the Responses API raises the switch. Every such caller is
// told it applies, but only one warning is written.
TEST(ResponsesApiSwitch, SetOnceAndWarnedOnceUnderConcurrentFailures) {
    platform::log::CaptureSink sink;
    ResponsesApiSwitch flag;
    // No message, or a message without the hint, leaves the switch unset and returns false.
    EXPECT_FALSE(note_responses_api_required(flag, std::nullopt));
    EXPECT_FALSE(note_responses_api_required(flag, "400: temperature unsupported"));
    EXPECT_FALSE(flag.required());

    const std::string hint = "This model is only supported in v1/responses. Use the Responses API instead.";
    constexpr int kThreads = 8;
    // The barrier releases all eight threads together so their calls overlap as much as possible.
    std::barrier start(kThreads);
    std::atomic<int> noted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (note_responses_api_required(flag, hint)) ++noted;
        });
    for (auto& t : threads) t.join();
    // Every thread gets true, not just the one that raised the switch.
    EXPECT_EQ(noted.load(), kThreads);
    EXPECT_TRUE(flag.required());
    const auto warnings = sink.find(
        "zorv_agent::llm",
        "openai: provider asked for the Responses API; routing subsequent OpenAI calls to /v1/responses for this process");
    // There is exactly one warning despite eight callers, and it carries the provider's text in
    // its provider_message field.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("provider_message"), hint);
}

}  // namespace
}  // namespace zorv::agent
