// The attempt engine of the provider routes against the fake provider over loopback HTTP, with the
// clock replaced: headers and body bytes per route, the retry table, waits, escalating time limits,
// size bounds, transport failures and a failure at every step of an exchange.
#include <gtest/gtest.h>

#include "llm/attempts.hpp"
#include "llm/classify.hpp"
#include "llm/routes.hpp"
#include "support/provider_harness.hpp"

#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <numeric>
#include <set>

namespace zorv::agent {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace zt = zorv::testing;
using namespace std::chrono_literals;
using testing::drive;
using testing::is_pause;
using testing::RecordingClock;
using K = AgentError::Kind;

// Enumerator order is load-bearing: tests index kRoutes with static_cast<int>(route), so
// OpenRouter, Bearer and Anthropic must stay at 0, 1 and 2 in both places.
enum class Route { OpenRouter, Bearer, Anthropic };

// Per-route facts the tables check against. path is where the fake is scripted. headers are
// compared, order and letter case included, with what route_header_names pulls from a recorded
// request. warn_prefix starts the route's retry warnings ("llm: openrouter " or "llm: ").
struct RouteInfo {
    Route route;
    std::string_view name;
    std::string_view path;
    std::vector<std::string_view> headers;  // the route's own headers, in order
    std::string_view warn_prefix;
};

// Header names keep the case the client sends, such as "HTTP-Referer", because route_header_names
// returns names as recorded rather than lowered.
const RouteInfo kRoutes[] = {
    {Route::OpenRouter, "openrouter", "/api/v1/chat/completions",
     {"content-type", "HTTP-Referer", "X-OpenRouter-Title", "authorization"}, "llm: openrouter "},
    {Route::Bearer, "bearer", "/v1/chat/completions", {"content-type", "authorization"}, "llm: "},
    {Route::Anthropic, "anthropic", "/v1/messages", {"content-type", "x-api-key", "anthropic-version"}, "llm: "},
};

// Keys are given out of order and one nested object lists z before y. The sent bytes can therefore
// only equal {"a":[{"y":2,"z":1}],"b":1,"model":"m"} if the client sorts at every level. Being a
// function-local static, it is built once and every attempt and route reads the same object.
const json::value& request_body() {
    static const json::value body = json::object{{"model", "m"}, {"b", 1}, {"a", json::array{json::object{{"z", 1}, {"y", 2}}}}};
    return body;
}

// Members initialise in declaration order, and client comes last because make_client dereferences
// clock. Moving client above clock_holder would read an unset pointer.
class Attempts : public ::testing::Test {
protected:
    platform::Runtime rt{2};
    // The fixture owns the clock. The raw clock pointer below is what the client, drive and suffix
    // use.
    std::unique_ptr<RecordingClock> clock_holder = std::make_unique<RecordingClock>();
    RecordingClock* clock = clock_holder.get();
    // Each case scripts answers on this fake. requests() then shows every attempt it received.
    std::unique_ptr<zt::FakeProvider> fake = zt::FakeProvider::start();
    // Captures the engine's log records, which log.find and warnings() search by target and
    // message.
    platform::log::CaptureSink log;
    std::shared_ptr<ProviderClient> client = make_client();

    // Every client here is an OpenAi client with the fixed credential "key-1". options lets a case
    // swap the connect timeout or the resolver.
    std::shared_ptr<ProviderClient> make_client(platform::HttpClientOptions options = {}) {
        return testing::client_for(Provider::OpenAi, *clock, testing::ScriptedCredential::fixed("key-1"), std::move(options));
    }

    // A new fake, clock, client and log for the next case of a table.
    void fresh(platform::HttpClientOptions options = {}) {
        fake = zt::FakeProvider::start();
        clock_holder = std::make_unique<RecordingClock>();
        clock = clock_holder.get();
        client = make_client(std::move(options));
        log.clear();
    }

    // The 240s default matches the limit the other tests assume. With is_pause as pick, backoff
    // pauses pass at once and time limits do not.
    JsonResult call(Route route, platform::Clock::duration limit = 240s,
                    const std::function<bool(platform::Clock::duration)>& pick = is_pause) {
        return call_at(fake->base_url(), route, limit, pick);
    }

    // The base URL is a parameter so a case can aim at a closed port or an unusable scheme instead
    // of the fake. pick decides, per clock wait, whether drive lets it pass.
    JsonResult call_at(const std::string& base, Route route, platform::Clock::duration limit,
                       const std::function<bool(platform::Clock::duration)>& pick = is_pause) {
        // base, route and limit are captured by value, so the coroutine does not depend on
        // call_at's arguments after it is started.
        return drive<JsonResult>(rt, *clock, [this, base, route, limit]() -> asio::awaitable<JsonResult> {
            const json::value& body = request_body();
            switch (route) {
            case Route::OpenRouter: {
                // This route receives the key directly; the client's scripted credential is not
                // consulted for it here.
                const platform::SecretString key(std::string_view("key-1"));
                co_return co_await run_openrouter_request(limit, *client, base + "/api/v1/chat/completions", body, key);
            }
            case Route::Bearer: {
                AgentConfig config;
                config.provider = Provider::OpenAi;
                config.base_url = base + "/v1";
                // duration_cast to seconds truncates, so this route only sees whole seconds. A
                // 200ms limit would become 0s, which is why the sub-second test goes through
                // OpenRouter.
                config.llm_timeout = std::chrono::duration_cast<std::chrono::seconds>(limit);
                // "/chat/completions" appended to base + "/v1" yields /v1/chat/completions, the
                // path kRoutes lists for Bearer.
                co_return co_await run_bearer_request(*client, config, body, "/chat/completions", "m");
            }
            case Route::Anthropic: {
                // Pushed in this order, these follow content-type on the wire, which is the order
                // the header test expects.
                RouteHeaders headers;
                headers.push_back(RouteHeader{"x-api-key", platform::SecretString(std::string_view("key-1"))});
                headers.push_back(RouteHeader{"anthropic-version", platform::SecretString(std::string_view("2023-06-01"))});
                co_return co_await send_with_retries(*client, base + "/v1/messages", std::move(headers), body, limit);
            }
            }
            // Not reached for the three enumerators. It keeps the coroutine returning a value on
            // every path.
            co_return std::unexpected(AgentError::llm("no route"));
        }, pick);
    }

    // " (cumulative <the pauses waited>, <n> attempts)"
    std::string suffix(std::uint64_t attempts, platform::Clock::duration besides = {}) const {
        const auto pauses = clock->delays(is_pause);
        const auto elapsed = std::accumulate(pauses.begin(), pauses.end(), besides);
        return " (cumulative " + duration_text(elapsed) + ", " + std::to_string(attempts) + " attempt" +
               (attempts == 1 ? "" : "s") + ")";
    }

    // Counts captured records under target zorv_agent::llm whose message equals the given text.
    std::size_t warnings(std::string_view message) const { return log.find("zorv_agent::llm", message).size(); }
};

// Keeps only the headers some route sets, matching case-insensitively but returning names as sent.
// Headers the HTTP layer adds drop out, and the comparison still covers both order and casing.
std::vector<std::string> route_header_names(const zt::RecordedRequest& r) {
    static const std::vector<std::string_view> known = {"content-type", "http-referer", "x-openrouter-title",
                                                        "authorization", "x-api-key", "anthropic-version"};
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(known.begin(), known.end(), lower) != known.end()) out.push_back(name);
    }
    return out;
}

// A 503 then a 200 forces two attempts, so the test proves the headers and body bytes are rebuilt
// identically on the retry.
TEST_F(Attempts, EachRouteSendsItsHeadersInOrderAndTheSameSortedBytesOnEveryAttempt) {
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.name);
        fresh();
        fake->script(std::string(r.path), zt::text_answer(503, "busy"));
        fake->script(std::string(r.path), zt::json_answer(200, json::object{{"ok", true}}));
        auto result = call(r.route);
        ASSERT_TRUE(result) << fmt_agent_error(result.error());
        EXPECT_EQ(*result, (json::object{{"ok", true}}));
        const auto requests = fake->requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& q : requests) {
            EXPECT_EQ(q.method, "POST");
            EXPECT_EQ(q.path(), r.path);
            EXPECT_EQ(route_header_names(q), std::vector<std::string>(r.headers.begin(), r.headers.end()));
            EXPECT_EQ(q.header("content-type"), "application/json");
            EXPECT_EQ(q.body, R"({"a":[{"y":2,"z":1}],"b":1,"model":"m"})");
        }
        // Anthropic carries the raw key in x-api-key; the other two routes send "Bearer key-1" in
        // authorization.
        EXPECT_EQ(requests[0].header(r.route == Route::Anthropic ? "x-api-key" : "authorization"),
                  r.route == Route::Anthropic ? "key-1" : "Bearer key-1");
        if (r.route == Route::OpenRouter) {
            EXPECT_EQ(requests[0].header("HTTP-Referer"), kProjectRepositoryUrl);
            EXPECT_EQ(requests[0].header("X-OpenRouter-Title"), "Zorv");
        }
        if (r.route == Route::Anthropic) {
            EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
        }
    }
    // Runs after all three routes: no field of any captured record may contain the key text.
    for (const auto& record : log.records())
        for (const auto& field : record.fields) EXPECT_EQ(field.value.find("key-1"), std::string::npos) << record.message;
}

// Only two answers are scripted, so the third attempt gets the fake's default answer, which has to
// succeed here. The pauses fall in backoff_delay's ranges for attempts 0 and 1: [250ms, 500ms) and
// [500ms, 1000ms).
TEST_F(Attempts, TwoRetriedStatusesWaitTheBackoffAndOnlyTheStandardRoutesWarn) {
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.name);
        fresh();
        fake->script(std::string(r.path), zt::text_answer(503, "busy"));
        fake->script(std::string(r.path), zt::text_answer(503, "busy"));
        auto result = call(r.route);
        ASSERT_TRUE(result) << fmt_agent_error(result.error());
        const auto pauses = clock->delays(is_pause);
        ASSERT_EQ(pauses.size(), 2u);
        EXPECT_GE(pauses[0], 250ms);
        EXPECT_LT(pauses[0], 500ms);
        EXPECT_GE(pauses[1], 500ms);
        EXPECT_LT(pauses[1], 1000ms);
        const auto retried = log.find("zorv_agent::llm", "llm: retryable status, retrying");
        // OpenRouter logs its retries under its own messages, so this standard text appears zero
        // times there and twice on the other routes.
        ASSERT_EQ(retried.size(), r.route == Route::OpenRouter ? 0u : 2u);
        for (std::size_t i = 0; i < retried.size(); ++i) {
            EXPECT_EQ(retried[i].field("attempt"), std::to_string(i + 1));
            EXPECT_EQ(retried[i].field("max_attempts"), "3");
            EXPECT_EQ(retried[i].field("status"), "503");
        }
    }
}

// The last retried status on each route, with the waits before it.
TEST_F(Attempts, ExhaustedRetriesEndWithEachRoutesText) {
    // An OpenRouter error body with type provider_overloaded. Unlike the plain 503 "down" case, it
    // makes the route honour Retry-After.
    const std::string overloaded = platform::json::write_compact(zt::canned::openrouter_error(503, "overloaded", "provider_overloaded"));
    struct Case {
        Route route;
        unsigned status;
        std::string body;
        std::optional<std::string> retry_after;
        // The expected error text. When suffix is set, the test appends " (cumulative ..., 3
        // attempts)".
        std::string text;  // before the suffix
        bool suffix;
        // When empty, the waits must be ordinary backoff rather than the provider's value.
        std::vector<platform::Clock::duration> waits;  // exact, when the provider set them
    };
    // Taken from the rows: Bearer and Anthropic ignore Retry-After "7". OpenRouter follows it on
    // 429 but holds "120" at 60s. On the overloaded 503 it waits exactly 5s. Plain 503 and 500
    // fall back to backoff, and plain 503 ends with the endpoint text and no suffix.
    const Case cases[] = {
        {Route::Bearer, 503, "down", "7", "exhausted retries: 503 Service Unavailable: down", true, {}},
        {Route::Anthropic, 429, "slow down", "7", "exhausted retries: 429 Too Many Requests: slow down", true, {}},
        {Route::Bearer, 499, "closed", {}, "exhausted retries: 499 <unknown status code>: closed", true, {}},
        {Route::OpenRouter, 429, "slow down", "120", "rate limited: slow down", true, {60s, 60s}},
        {Route::OpenRouter, 503, "down", "5",
         "no OpenRouter endpoint supports the requested parameters \u2014 check model, effort, and tool requirements: down",
         false, {}},
        {Route::OpenRouter, 503, overloaded, "5", "exhausted retries: 503 Service Unavailable: " + overloaded, true, {5s, 5s}},
        {Route::OpenRouter, 500, "oops", "5", "exhausted retries: 500 Internal Server Error: oops", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        const auto& info = kRoutes[static_cast<int>(c.route)];
        // Three identical answers, one per attempt, so every row exhausts all three attempts.
        for (int i = 0; i < 3; ++i) {
            auto answer = zt::text_answer(c.status, c.body);
            if (c.retry_after) answer.headers.emplace_back("Retry-After", *c.retry_after);
            fake->script(std::string(info.path), answer);
        }
        auto result = call(c.route);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), AgentError::llm(c.text + (c.suffix ? suffix(3) : "")));
        EXPECT_EQ(fake->requests().size(), 3u);
        const auto pauses = clock->delays(is_pause);
        if (!c.waits.empty()) EXPECT_EQ(pauses, c.waits);
        else EXPECT_TRUE(pauses.size() == 2 && pauses[0] < 500ms && pauses[1] < 1000ms);
    }
}

// Statuses that end the call at once, on the first attempt.
TEST_F(Attempts, FinalStatusesByRoute) {
    const std::string image = "No endpoints found that support image input";
    const std::string no_params = R"({"error":{"message":"No endpoints found that can handle the requested parameters"}})";
    const std::string no_params_lower = R"({"error":{"message":"no endpoints found that can handle the requested parameters"}})";
    const std::string context = "This model's MAXIMUM CONTEXT LENGTH is 8192 tokens";
    const std::string effort =
        platform::json::write_compact(zt::canned::openai_error("unsupported", {}, json::value("unsupported_value"), "reasoning.effort"));
    const std::string no_endpoint =
        "no OpenRouter endpoint supports the requested parameters \u2014 check model, effort, and tool requirements: ";
    struct Case {
        Route route;
        unsigned status;
        std::string body;
        AgentError expected;
    };
    const Case cases[] = {
        {Route::Bearer, 408, "slow", AgentError::llm("408 Request Timeout: slow")},
        {Route::Anthropic, 409, "clash", AgentError::llm("409 Conflict: clash")},
        {Route::Bearer, 402, "pay", AgentError::llm("402 Payment Required: pay")},
        {Route::OpenRouter, 402, "pay", AgentError::llm("OpenRouter credits exhausted \u2014 check " + std::string(kOpenRouterCreditsUrl))},
        {Route::Anthropic, 401, "invalid x-api-key", AgentError::llm_auth("invalid x-api-key")},
        {Route::Anthropic, 403, "forbidden", AgentError::llm_auth("forbidden")},
        {Route::OpenRouter, 401, "bad key", AgentError::llm_auth("bad key")},
        {Route::OpenRouter, 403, "forbidden", AgentError::llm("403 Forbidden: forbidden")},
        {Route::OpenRouter, 404, no_params, AgentError::llm(no_endpoint + no_params)},
        {Route::OpenRouter, 404, no_params_lower, {K::LlmModelNotFound, "404 Not Found: " + no_params_lower}},
        {Route::Bearer, 404, no_params, {K::LlmModelNotFound, "404 Not Found: " + no_params}},
        {Route::OpenRouter, 404, image, {K::UnsupportedImageInput, image}},
        {Route::Bearer, 404, "nope", {K::LlmModelNotFound, "404 Not Found: nope"}},
        {Route::Anthropic, 400, context, {K::LlmContextExceeded, "400 Bad Request: " + context}},
        {Route::OpenRouter, 400, image, {K::UnsupportedImageInput, image}},
        {Route::Bearer, 400, effort, {K::LlmUnsupportedEffort, effort}},
        {Route::Bearer, 400, "temperature", AgentError::llm("400 Bad Request: temperature")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        fresh();
        fake->script(std::string(kRoutes[static_cast<int>(c.route)].path), zt::text_answer(c.status, c.body));
        auto result = call(c.route);
        ASSERT_FALSE(result);
        if (c.route == Route::Bearer && c.expected.kind == K::LlmAuth) continue;
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(fake->requests().size(), 1u);
        EXPECT_TRUE(clock->delays(is_pause).empty());
    }
}

// All cases share the fixture's client and fake without fresh(). 418 ends the call at once, so
// each row uses only its own scripted answer. Example: 4095 'x' then the two-byte é puts the
// 4096-byte cut inside é, so its lone first byte becomes U+FFFD. A stray 0xFF is replaced even far
// below the bound.
TEST_F(Attempts, ErrorBodiesAreCutAt4096BytesWithACutCharacterReplaced) {
    const std::string long_body = zt::canned::error_body_of_size(10000);
    const std::string cut_char = std::string(4095, 'x') + "\xC3\xA9" + "tail";
    struct Case {
        std::string body;
        std::string quoted;
    };
    const Case cases[] = {
        {long_body, long_body.substr(0, 4096)},
        {cut_char, std::string(4095, 'x') + "\xEF\xBF\xBD"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        fake->script("/v1/chat/completions", zt::text_answer(418, c.body));
        auto result = call(Route::Bearer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "418 I'm a teapot: " + c.quoted);
    }
}

// limit = base doubled once per earlier timeout, held at 1200s, but a base already above 1200s is
// returned unchanged. 240s with 3 failures gives 1920s, then 1200s. The 2^31 and 2^40 multipliers
// and the kMost rows show the doubling saturates instead of overflowing.
TEST(AttemptTimeLimit, DoublesPerTimeoutUpToTheCap) {
    constexpr auto kMost = platform::Clock::duration::max();
    struct Case {
        platform::Clock::duration base;
        std::uint32_t failures;
        platform::Clock::duration expected;
    };
    const Case cases[] = {
        {240s, 0, 240s},  {240s, 1, 480s},   {240s, 2, 960s},   {240s, 3, 1200s}, {100s, 2, 400s},
        {900s, 1, 1200s}, {1500s, 2, 1500s}, {60s, 40, 1200s},  {1s, 31, 1200s},  {kMost, 1, kMost},
        {kMost / 2, 5, kMost / 2},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt_time_limit(c.base, c.failures), c.expected) << c.base.count() << " " << c.failures;
}

// The rows fit this rule: step = 250ms * 2^attempt, held at 4000ms, and the delay is step + random
// % step. Example: attempt 1, random 499 gives 500 + 499 = 999ms. Attempt 0, random 250 wraps to
// 250ms. Without a random value the rows expect 2 * step, e.g. attempt 9 gives 8000ms.
TEST(BackoffDelay, JitteredIntoTheUpperHalfOfEachStep) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint32_t attempt;
        std::optional<std::uint64_t> random;
        milliseconds expected;
    };
    const Case cases[] = {
        {0, 0, 250ms},     {0, 249, 499ms},   {0, 250, 250ms},  {1, 0, 500ms},   {1, 499, 999ms},
        {3, 1, 2001ms},    {4, 3999, 7999ms}, {40, 0, 4000ms},  {0, {}, 500ms},  {9, {}, 8000ms},
        {4, UINT64_MAX, milliseconds(4000 + UINT64_MAX % 4000)},
    };
    for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.attempt, c.random), c.expected) << c.attempt;
}

// The head never comes: each attempt runs to its limit, which doubles per timeout up to the cap.
TEST_F(Attempts, TimedOutHeadsEscalateTheLimit) {
    struct Case {
        std::chrono::seconds base;
        // When fewer than three answers stall, the next scripted answer succeeds, as in the last
        // row.
        int stalled;  // answers whose head never comes; the next one answers
        std::vector<platform::Clock::duration> limits;
    };
    const Case cases[] = {
        {240s, 3, {240s, 480s, 960s}},
        {900s, 3, {900s, 1200s, 1200s}},
        {1500s, 3, {1500s, 1500s, 1500s}},
        {240s, 2, {240s, 480s, 960s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base.count()) + "s, " + std::to_string(c.stalled) + " stalled");
        fresh();
        zt::ScriptedAnswer stalled = zt::json_answer(200, json::object{{"late", true}});
        // The head is held back an hour, so only the client's limit can end such an attempt.
        stalled.delay_before_head = std::chrono::hours(1);
        for (int i = 0; i < c.stalled; ++i) fake->script("/v1/chat/completions", stalled);
        fake->script("/v1/chat/completions", zt::json_answer(200, json::object{{"ok", true}}));
        // Every pause passes, and the limit of each stalled attempt once the fake has taken its
        // answer; the answering attempt keeps its limit.
        int passed = 0;
        // Each limit wait is let through only after the fake has taken that attempt's answer.
        // Example: stalled 3, first limit: passed is 1, and it waits until answers_left drops to
        // 3. This way the timeout hits an attempt that really reached the fake.
        auto result = call(Route::Bearer, c.base, [&](platform::Clock::duration d) {
            if (is_pause(d)) return true;
            if (passed == c.stalled) return false;
            ++passed;
            while (fake->answers_left("/v1/chat/completions") > static_cast<std::size_t>(c.stalled + 1 - passed))
                std::this_thread::sleep_for(1ms);
            return true;
        });
        // Limits are told apart from pauses by being longer than 60s, the largest wait the routes
        // take between attempts in these tests.
        auto limits = clock->delays([&](auto d) { return d > 60s; });
        limits.resize(std::min<std::size_t>(limits.size(), 3));
        EXPECT_EQ(limits, c.limits);
        if (c.stalled < 3) {
            ASSERT_TRUE(result) << fmt_agent_error(result.error());
            EXPECT_EQ(*result, (json::object{{"ok", true}}));
            continue;
        }
        ASSERT_FALSE(result);
        // Timed-out limits count toward the cumulative time but are not pauses, so they go to
        // suffix as besides.
        const auto limits_sum = std::accumulate(c.limits.begin(), c.limits.end(), platform::Clock::duration{});
        // The message names the last, largest limit, e.g. 960s for the 240s base.
        const std::string text = "read timeout: no response bytes received within " + duration_text(c.limits.back()) +
                                 " (consider raising ZORV_AGENT_LLM_TIMEOUT_SECS)";
        EXPECT_EQ(result.error(), AgentError::llm(text + suffix(3, limits_sum)));
        const auto transport = log.find("zorv_agent::llm", "llm: transport error, retrying");
        ASSERT_EQ(transport.size(), 2u);
        EXPECT_EQ(transport[1].field("is_timeout"), "true");
        // timeout_failures counts the timeouts so far, so the second retry reports 2.
        EXPECT_EQ(transport[1].field("timeout_failures"), "2");
        // 300 s and more: the stall is worth a warning of its own.
        const auto pauses = clock->delays(is_pause);
        // The stall warning totals limits and pauses: for 240s, 240 + 480 + 960 = 1680s plus both
        // pauses.
        const auto elapsed = limits_sum + pauses[0] + pauses[1];
        EXPECT_EQ(warnings("llm: cumulative stall " + duration_text(elapsed) + " across 3 attempts (" + text + ")"), 1u);
    }
}

// Real time with a short limit: the body stops after its first bytes, on every attempt.
TEST_F(Attempts, StalledBodiesAreRetriedWithAnEscalatedLimit) {
    // The real clock runs the 200ms limit. It escalates to 400ms and 800ms, and the final message
    // names 800ms.
    client->clock = &platform::system_clock();
    zt::ScriptedAnswer stalled = zt::json_answer(200, json::object{{"part", std::string(100, 'x')}});
    // The fake sends 10 body bytes and then nothing, so each attempt can only end by its limit.
    stalled.stall_after_bytes = 10;
    for (int i = 0; i < 3; ++i) fake->script("/api/v1/chat/completions", stalled);
    // Long enough for the head to come in before the limit on a loaded machine.
    auto result = call(Route::OpenRouter, std::chrono::milliseconds(200));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(
        "request timed out: response did not complete within 800ms (consider raising ZORV_AGENT_LLM_TIMEOUT_SECS) "
        "(cumulative "))
        << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(", 3 attempts)")) << result.error().message;
    // A head that comes in after the limit (a heavily loaded machine) escalates it the same way,
    // under the transport warning.
    auto retried = log.find("zorv_agent::llm", "llm: openrouter body-read timeout, retrying with escalated budget");
    const auto late_heads = log.find("zorv_agent::llm", "llm: openrouter transport error, retrying");
    EXPECT_LE(late_heads.size(), 1u);
    retried.insert(retried.end(), late_heads.begin(), late_heads.end());
    ASSERT_EQ(retried.size(), 2u);
    std::set<std::string> counts;
    for (const auto& r : retried) {
        EXPECT_EQ(r.field("is_timeout"), "true");
        counts.insert(r.field("timeout_failures").value_or(""));
    }
    EXPECT_EQ(counts, (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(fake->requests().size(), 3u);
}

// The declared row sends only 2 bytes but declares one byte past 16 MiB, so the client refuses it
// from the header alone. The chunked and until-close rows are stopped while counting the bytes
// read.
TEST_F(Attempts, SuccessBodiesAreBoundedAt16MiBDeclaredAndRead) {
    using F = zt::ScriptedAnswer::Framing;
    struct Case {
        std::string_view name;
        std::size_t body_bytes;
        F framing;
        std::optional<std::uint64_t> declared;
        std::optional<std::string> error;  // nothing: parsed
    };
    const Case cases[] = {
        {"exact, declared", kMaxResponseBytes, F::Length, {}, {}},
        {"exact, chunked", kMaxResponseBytes, F::Chunked, {}, {}},
        {"one more, declared", 2, F::Length, kMaxResponseBytes + 1, "response too large: 16777217 > 16777216"},
        {"one more, chunked", kMaxResponseBytes + 1, F::Chunked, {}, "response exceeded 16777216 bytes"},
        {"one more, until close", kMaxResponseBytes + 1, F::UntilClose, {}, "response exceeded 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // A JSON string of exactly the size asked for, written in 1 MiB pieces.
        std::string body(c.body_bytes, 'a');
        // Quotes at both ends make the body a JSON string whose value is body_bytes - 2 long.
        body.front() = body.back() = '"';
        zt::ScriptedAnswer answer = zt::text_answer(200, std::move(body));
        answer.framing = c.framing;
        answer.content_length = c.declared;
        // Split points every 1 MiB, starting after the first MiB, so the body arrives in pieces.
        for (std::size_t at = 1 << 20; at < answer.body.size(); at += 1 << 20) answer.splits.push_back(at);
        fake->script("/v1/messages", std::move(answer));
        auto result = call(Route::Anthropic);
        // One request per row: neither parsing success nor a size error leads to a retry.
        EXPECT_EQ(fake->requests().size(), 1u);
        if (!c.error) {
            ASSERT_TRUE(result) << fmt_agent_error(result.error());
            EXPECT_EQ(result->get_string().size(), kMaxResponseBytes - 2);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), AgentError::llm(*c.error));
        }
    }
}

TEST_F(Attempts, MalformedBodiesAreRetriedAndTheThirdEndsWithTheParserText) {
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.name);
        fresh();
        // An empty body, a truncated one and one with trailing bytes: each fails to parse, and the
        // third's parser text ends the call.
        for (auto body : {"", "{\"cut\":", "{\"a\":1}x"}) fake->script(std::string(r.path), zt::text_answer(200, body));
        auto result = call(r.route);
        ASSERT_FALSE(result);
        const std::string parser_text = platform::json::parse("{\"a\":1}x").error().message;
        EXPECT_EQ(result.error(), AgentError::llm("json: " + parser_text + suffix(3)));
        const auto retried = log.find("zorv_agent::llm", std::string(r.warn_prefix) + "malformed response body, retrying");
        ASSERT_EQ(retried.size(), 2u);
        EXPECT_EQ(retried[0].field("attempt"), "1");
        // The first warning carries the parser's text for the empty body, not the last one's.
        EXPECT_EQ(retried[0].field("error"), platform::json::parse("").error().message);
    }
}

// A host whose name lookup never answers: the connection is never made.
asio::awaitable<platform::Result<std::vector<std::string>>> lookup_never_answers(std::string) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::vector<std::string>{};
}

TEST_F(Attempts, TransportFailuresAreRetriedAndNamedByKind) {
    // Port 0 gets a free port; closing the acceptor leaves nothing listening there, so connecting
    // is refused.
    asio::ip::tcp::acceptor closed(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    platform::HttpClientOptions hung;
    hung.connect_timeout = 30ms;
    // With this resolver the name provider.test is never really looked up.
    hung.resolver = lookup_never_answers;
    struct Case {
        std::string_view name;
        std::string base;
        platform::HttpClientOptions options;
        std::string text_start;
    };
    const Case cases[] = {
        {"refused", refused, {}, "transport: connect to 127.0.0.1:"},
        {"connect timeout", "http://provider.test:80", hung, "connect timeout: no connection established within 10s (cumulative "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.options);
        auto result = call_at(c.base, Route::Bearer, 240s);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.text_start)) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with(suffix(3))) << result.error().message;
        const auto retried = log.find("zorv_agent::llm", "llm: transport error, retrying");
        ASSERT_EQ(retried.size(), 2u);
        EXPECT_EQ(retried[1].field("attempt"), "2");
        // A refused connection is reported with is_timeout false, and the hung lookup with true.
        EXPECT_EQ(retried[1].field("is_timeout"), c.name == "refused" ? "false" : "true");
    }
}

TEST_F(Attempts, AnUnusableUrlIsNotRetried) {
    // The ftp scheme fails before any attempt is retried: one attempt and no pause.
    auto result = call_at("ftp://127.0.0.1:1", Route::Anthropic, 240s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("transport: ")) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(" (cumulative 0ms, 1 attempt)")) << result.error().message;
}

// The fake fails at one step of the exchange (an answer head or one body piece): every failure
// ends in an answer or a reported error, and nothing hangs. A head that fails leaves its answer for
// the next attempt; a stalled body is retried against the fake's default answer.
TEST_F(Attempts, AFailureAtEveryStepEndsWithAnAnswerOrAReportedError) {
    const json::value answer = json::object{{"text", std::string(300, 'z')}};
    zt::ScriptedAnswer split = zt::json_answer(200, answer);
    // Splits at 100 and 200 cut the body into three pieces, which gives four steps with the head.
    split.splits = {100, 200};
    const std::size_t steps = 1 + 3;  // the head and three pieces
    for (auto kind : {zt::FailAt::Kind::Drop, zt::FailAt::Kind::Stall, zt::FailAt::Kind::Status}) {
        for (std::size_t step = 1; step <= steps; ++step) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " at step " + std::to_string(step));
            fresh();
            fake->script("/v1/messages", split);
            fake->fail_at(zt::FailAt{step, kind, 503, {}});
            // Only a stall leaves the client waiting on a limit; passing it before the fake has
            // taken the failing step would test nothing.
            bool retrying = false;
            // Pauses pass and mark that a retry began. Only a Stall's first limit is passed, and
            // only once the fake has reached the failing step plus 20ms. Every other limit is
            // held, so no attempt times out early.
            auto result = call(Route::Anthropic, 240s, [&](platform::Clock::duration d) {
                if (is_pause(d)) return retrying = true;
                if (kind != zt::FailAt::Kind::Stall || retrying) return false;
                while (fake->steps() < step) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(20ms);
                return true;
            });
            if (step == 1) {
                ASSERT_TRUE(result) << fmt_agent_error(result.error());
                EXPECT_EQ(*result, answer);
            } else if (kind == zt::FailAt::Kind::Stall) {
                ASSERT_TRUE(result) << fmt_agent_error(result.error());
                EXPECT_EQ(fake->requests().size(), 2u);
            } else {
                ASSERT_FALSE(result);
                EXPECT_TRUE(result.error().message.starts_with("body read: ")) << result.error().message;
                EXPECT_TRUE(result.error().message.ends_with(" (cumulative 0ms, 1 attempt)")) << result.error().message;
            }
        }
    }
}

}  // namespace
}  // namespace zorv::agent
