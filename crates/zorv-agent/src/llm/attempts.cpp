/*
 * Runs one model request as a loop of at most kMaxAttempts HTTP POSTs and turns every ending into
 * either a JSON value or an AgentError. The three route functions at the end build their headers
 * and hand them, with a policy, to an AttemptRun. The AttemptRun serialises the body once and then
 * loops: attempt() opens the stream, sorts the status into success, retryable or final, and
 * returns a Step. run() then returns the Final result, or waits for the provider's Retry-After or
 * a jittered backoff and tries again. The attempt index and the count of timeouts so far are
 * shared by the last-attempt checks and the escalating time limit.
 */
#include "attempts.hpp"

#include "config/agent_log.hpp"
#include "classify.hpp"
#include "json_access.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <variant>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::Level;
using detail::log_record;
using platform::Clock;

namespace {

// Used for a 404 that carries the OpenRouter no-endpoint phrase, and for a last-attempt 503 whose
// body has no error.metadata.error_type.
constexpr std::string_view kNoEndpointText =
    "no OpenRouter endpoint supports the requested parameters — check model, effort, and tool requirements: ";

// What sets the OpenRouter route apart from the others.
struct AttemptPolicy {
    std::string_view warn_prefix;  // of the retry warnings: "llm: " or "llm: openrouter "
    bool warns_on_retried_status;  // "llm: retryable status, retrying"
    bool honours_retry_after;      // a retried 429 (or overloaded 503) waits what the provider asked
    bool openrouter_statuses;      // 402, 403 and the 404 no-endpoint text; 429 and 503 last-attempt texts
};

// OpenRouter logs nothing for a retried status and waits what the provider asked; the standard
// policy logs each retried status and always uses the jittered backoff.
constexpr AttemptPolicy kOpenRouterPolicy{"llm: openrouter ", false, true, true};
constexpr AttemptPolicy kStandardPolicy{"llm: ", true, false, false};

// The HTTP client's own limits stay a backstop far beyond any limit the clock enforces first.
std::chrono::milliseconds client_limit(Clock::duration d) {
    // A year caps the limit before it is rounded up to whole milliseconds, so an escalated or very
    // long limit never reaches the client unbounded and the clock's own deadline is what fires.
    constexpr Clock::duration kBackstop = std::chrono::hours(24 * 365);
    return std::chrono::ceil<std::chrono::milliseconds>(std::min(d, kBackstop));
}

// The result is a plain string holding the secret; bearer() wraps it back into a SecretString at
// once.
std::string header_value(std::string_view prefix, const platform::SecretString& secret) {
    std::string v;
    v.reserve(prefix.size() + secret.size());
    v += prefix;
    v += secret.expose();
    return v;
}

RouteHeader header(std::string name, std::string_view value) {
    return RouteHeader{std::move(name), platform::SecretString(value)};
}

RouteHeader bearer(const platform::SecretString& token) {
    std::string v = header_value("Bearer ", token);
    return RouteHeader{"authorization", platform::SecretString(std::move(v))};
}

// True only when the body parses as JSON and error.metadata.error_type is a string. It tells a
// provider's own 503 apart from OpenRouter's own 503.
bool has_error_type(std::string_view body) {
    auto parsed = platform::json::parse(body);
    return parsed && llm::string_of(llm::path(*parsed, {"error", "metadata", "error_type"})).has_value();
}

// How one attempt ended: a final outcome, or another attempt after a wait (none: the backoff).
struct Final {
    JsonResult result;
};
struct Again {
    std::optional<std::chrono::seconds> wait;
};
using Step = std::variant<Final, Again>;

// Holds references to the client, its clock and the policy, so all three must outlive run(); the
// policies passed in are the two constants above.
class AttemptRun {
public:
    // The body is written once with sorted keys, so every attempt sends the same bytes; started_
    // marks the start of the whole run for the cumulative error texts.
    AttemptRun(ProviderClient& client, const AttemptPolicy& policy, std::string url, RouteHeaders headers,
               const json::value& body, Clock::duration base)
        : client_(client), clock_(*client.clock), policy_(policy), url_(std::move(url)), headers_(std::move(headers)),
          bytes_(platform::json::write_sorted(body)), base_(base), started_(clock_.now()) {}

    asio::awaitable<JsonResult> run() {
        for (attempt_ = 0;; ++attempt_) {
            // The limit is recomputed before each attempt from the timeouts so far. For example,
            // with a base of 60 s it is 60 s, then 120 s after one timeout and 240 s after two,
            // capped at max(base, 1200 s).
            limit_ = attempt_time_limit(base_, timeout_failures_);
            deadline_ = platform::later_by(clock_.now(), limit_);
            Step step = co_await attempt();
            if (auto* done = std::get_if<Final>(&step)) co_return std::move(done->result);
            const auto wait = std::get<Again>(step).wait;
            // With no wait from the provider, the backoff grows with the attempt index: after
            // attempt 0 it is 500 ms jittered into [250, 500), after attempt 1 it is [500, 1000).
            // The last attempt always returns Final, so there is no wait after it.
            if (wait) co_await platform::sleep_for(clock_, *wait);
            else co_await retry_delay(clock_, attempt_);
        }
    }

private:
    // With kMaxAttempts at 3, this is true when attempt_ is 2.
    bool last() const { return attempt_ + 1 >= kMaxAttempts; }
    std::uint32_t attempts_made() const { return attempt_ + 1; }

    Step finally(AgentError e) { return Final{std::unexpected(std::move(e))}; }
    // Cumulative errors report the time since construction and the number of attempts made, not
    // just the last attempt.
    Step cumulative(std::string_view message) {
        return finally(cumulative_failure(clock_.now() - started_, attempts_made(), message));
    }

    std::string warning(std::string_view what) const { return std::string(policy_.warn_prefix) + std::string(what); }

    // Header values are exposed into plain strings afresh for each attempt; the client's own
    // timeout is the backstop for this attempt's limit.
    platform::HttpRequest request() const {
        platform::HttpRequest req;
        req.method = "POST";
        req.url = url_;
        for (const auto& h : headers_) req.headers.add(h.name, std::string(h.value.expose()));
        req.body = bytes_;
        req.timeout = client_limit(limit_);
        return req;
    }

    asio::awaitable<Step> attempt() {
        std::optional<platform::Result<platform::HttpStream>> opened;
        {
            auto req = request();
            const auto idle = client_limit(limit_);
            const auto remaining = deadline_ ? *deadline_ - clock_.now() : Clock::duration::max();
            // Opening the stream races the time left to this attempt's deadline. If the race is
            // lost, the result becomes a Timeout failure and goes down the transport path, where
            // it counts toward the escalation.
            auto raced = co_await platform::with_timeout(clock_, remaining, client_.http.open_stream(std::move(req), idle));
            if (raced) opened.emplace(std::move(*raced));
            else opened.emplace(platform::fail(platform::FailureKind::Timeout, "no response within " + duration_text(limit_)));
        }
        if (!*opened) co_return on_transport_failure(transport_error_of(opened->error()));
        platform::HttpStream& response = **opened;
        const unsigned status = response.status();
        if (status >= 200 && status <= 299) co_return co_await on_success(response);
        // 429, 499 and every 5xx may be retried; every other non-2xx status ends the run after
        // this attempt.
        if (status == 429 || status == 499 || (status >= 500 && status <= 599))
            co_return co_await on_retryable_status(response, status);
        // A 402 ends the run without reading the body. A 403 reports the body as it stands.
        if (policy_.openrouter_statuses) {
            if (status == 402) co_return finally(AgentError::llm("OpenRouter credits exhausted — check " +
                                                                  std::string(kOpenRouterCreditsUrl)));
            if (status == 403 || status == 404) {
                const std::string body = co_await read_error_body(response, clock_, deadline_);
                if (status == 403) co_return finally(AgentError::llm(status_text(status) + ": " + body));
                // A body about unsupported image input goes to classify_http_failure even if it
                // also contains the no-endpoint phrase.
                if (!is_image_input_unsupported(body) &&
                    body.find("No endpoints found that can handle the requested parameters") != std::string::npos)
                    co_return finally(AgentError::llm(std::string(kNoEndpointText) + body));
                co_return finally(*classify_http_failure(status, body));
            }
        }
        // The error body is read up to kMaxErrorBodyBytes and no later than the deadline before it
        // is classified.
        const std::string body = co_await read_error_body(response, clock_, deadline_);
        co_return finally(*classify_http_failure(status, body));
    }

    Step on_transport_failure(const TransportError& error) {
        // Every timeout raises the next attempt's limit, even one that ends the run. A
        // non-retryable error, or any error on the last attempt, ends the run with the cumulative
        // text.
        if (error.is_timeout()) ++timeout_failures_;
        if (!last() && error.is_retryable()) {
            log_record(Level::Warn, kLlmTarget, warning("transport error, retrying"),
                       {{"attempt", attempts_made()},
                        {"max_attempts", kMaxAttempts},
                        {"error", error.text},
                        {"is_timeout", error.is_timeout()},
                        {"timeout_failures", timeout_failures_}});
            return Again{};
        }
        return cumulative(transport_error_text(error, limit_));
    }

    asio::awaitable<Step> on_retryable_status(platform::HttpStream& response, unsigned status) {
        // Retry-After is taken from the headers and the body is read even when the request will be
        // retried, because both feed retry_wait and the last-attempt texts.
        const auto retry_after = retry_after_of(response.headers());
        const std::string body = co_await read_error_body(response, clock_, deadline_);
        if (!last()) {
            if (policy_.warns_on_retried_status)
                log_record(Level::Warn, kLlmTarget, warning("retryable status, retrying"),
                           {{"attempt", attempts_made()}, {"max_attempts", kMaxAttempts}, {"status", status}});
            if (policy_.honours_retry_after) co_return Again{retry_wait(status, body, retry_after)};
            co_return Again{};
        }
        if (policy_.openrouter_statuses) {
            if (status == 429) co_return cumulative("rate limited: " + body);
            // A 503 whose body carries error.metadata.error_type falls through to the general
            // exhausted-retries text.
            if (status == 503 && !has_error_type(body)) co_return finally(AgentError::llm(std::string(kNoEndpointText) + body));
        }
        co_return cumulative("exhausted retries: " + status_text(status) + ": " + body);
    }

    // The body is read into the JSON reader piece by piece as it arrives, without being gathered
    // first; a body that is not JSON is still read to its end before it counts as malformed.
    asio::awaitable<Step> on_success(platform::HttpStream& response) {
        const auto declared = declared_length(response.headers());
        // A declared length above the cap ends the run before any byte is read.
        if (declared && *declared > kMaxResponseBytes)
            co_return finally(AgentError::llm("response too large: " + std::to_string(*declared) + " > " +
                                              std::to_string(kMaxResponseBytes)));
        platform::json::StreamReader reader;
        if (declared) reader.expect_bytes(*declared);
        std::optional<platform::Error> malformed;
        std::uint64_t received = 0;
        bool too_large = false;
        // Once a piece would push the total past the cap, that piece and every later one are
        // dropped and too_large is set. The loop checks the flag after each chunk. After the first
        // parse error the reader gets no more input, but the bytes are still counted, so a
        // malformed body is read to its end.
        const std::function<void(std::string_view)> take = [&](std::string_view piece) {
            if (too_large || received + piece.size() > kMaxResponseBytes) {
                too_large = true;
                return;
            }
            received += piece.size();
            if (!malformed)
                if (auto written = reader.write(piece); !written) malformed = std::move(written.error());
        };
        for (;;) {
            auto more = co_await next_chunk_to_before(response, clock_, deadline_, take);
            if (!more) {
                const TransportError error = transport_error_of(more.error());
                // Only a timeout while reading the body is retried, with a raised limit; any other
                // read error ends the run on the spot.
                if (error.is_timeout() && !last()) {
                    ++timeout_failures_;
                    log_record(Level::Warn, kLlmTarget, warning("body-read timeout, retrying with escalated budget"),
                               {{"attempt", attempts_made()},
                                {"max_attempts", kMaxAttempts},
                                {"is_timeout", true},
                                {"timeout_failures", timeout_failures_},
                                {"error", error.text}});
                    co_return Again{};
                }
                co_return cumulative(body_read_error_text(error, limit_));
            }
            if (too_large)
                co_return finally(AgentError::llm("response exceeded " + std::to_string(kMaxResponseBytes) + " bytes"));
            // A false result means the body has ended.
            if (!*more) break;
        }
        platform::Result<json::value> parsed =
            malformed ? platform::Result<json::value>(std::unexpected(std::move(*malformed))) : reader.finish();
        if (parsed) co_return Final{std::move(*parsed)};
        // Malformed JSON in a 2xx answer is retried like a transport error, except on the last
        // attempt.
        if (last()) co_return cumulative("json: " + parsed.error().message);
        log_record(Level::Warn, kLlmTarget, warning("malformed response body, retrying"),
                   {{"attempt", attempts_made()}, {"max_attempts", kMaxAttempts}, {"error", parsed.error().message}});
        co_return Again{};
    }

    ProviderClient& client_;
    Clock& clock_;
    const AttemptPolicy& policy_;
    std::string url_;
    RouteHeaders headers_;
    std::string bytes_;
    Clock::duration base_;
    Clock::time_point started_;
    // A 0-based index of the current attempt; run() resets it.
    std::uint32_t attempt_ = 0;
    // Counts timeouts across attempts: a lost race to open, a transport timeout and a body-read
    // timeout all add to it.
    std::uint32_t timeout_failures_ = 0;
    Clock::duration limit_{};
    // This attempt's deadline; when it is empty, neither the open nor the reads are raced.
    std::optional<Clock::time_point> deadline_;
};

}  // namespace

std::optional<std::uint64_t> declared_length(const platform::HttpHeaders& headers) {
    auto v = headers.get("Content-Length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    // from_chars rejects a sign, leading spaces and overflow, and the end check rejects trailing
    // text, so "12abc" or "+5" give none.
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

Clock::duration attempt_time_limit(Clock::duration base, std::uint32_t timeout_failures) {
    using Rep = Clock::duration::rep;
    // From 32 timeouts on, the multiplier is pinned at 2^32−1. A product that overflows becomes
    // the longest duration, and the cap then applies.
    const std::uint64_t multiplier = timeout_failures < 32 ? (std::uint64_t{1} << timeout_failures) : 4294967295u;
    Rep product = 0;
    if (__builtin_mul_overflow(base.count(), static_cast<Rep>(multiplier), &product))
        product = std::numeric_limits<Rep>::max();
    // For example, a base of 100 s with 3 timeouts gives 800 s, and with 4 it gives 1600 s, which
    // is cut to 1200 s. A base of 1500 s is its own cap, so it never escalates.
    const Clock::duration cap = std::max<Clock::duration>(base, kHighestEscalatedLimit);
    return std::min(Clock::duration(product), cap);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::optional<std::uint64_t> random) {
    // Attempt 0 waits 500 ms, attempt 1 waits 1 s, attempt 2 waits 2 s, attempt 3 waits 4 s, and
    // attempt 4 and after wait 8 s. The explicit check for attempt ≥ 4 keeps the shift from
    // running past the type's width.
    const std::uint64_t base = attempt >= 4 ? 8000 : std::min<std::uint64_t>(500u << attempt, 8000);
    if (!random) return std::chrono::milliseconds(base);
    const std::uint64_t half = base / 2;
    // For a 1000 ms step, half is 500 and the result is 500 + r % 500, which lies in [500, 1000).
    return std::chrono::milliseconds(base - half + *random % half);
}

asio::awaitable<void> retry_delay(Clock& clock, std::uint32_t attempt) {
    std::optional<std::uint64_t> random;
    // Eight random bytes are read in big-endian order into one number. If no random bytes come,
    // the full step is used without jitter.
    if (auto bytes = platform::random_array<8>()) {
        std::uint64_t r = 0;
        for (auto b : *bytes) r = (r << 8) | b;
        random = r;
    }
    co_await platform::sleep_for(clock, backoff_delay(attempt, random));
}

asio::awaitable<platform::Result<std::optional<std::string>>> next_chunk_before(platform::HttpStream& response,
                                                                                 Clock& clock,
                                                                                 std::optional<Clock::time_point> deadline) {
    if (!deadline) co_return co_await response.next_chunk();
    const auto now = clock.now();
    // Once the deadline has passed, the read is raced against zero time instead of a negative
    // duration.
    const Clock::duration remaining = *deadline > now ? *deadline - now : Clock::duration::zero();
    auto raced = co_await platform::with_timeout(clock, remaining, response.next_chunk());
    if (!raced) co_return platform::fail(platform::FailureKind::Timeout, "the response did not complete in time");
    co_return std::move(*raced);
}

asio::awaitable<platform::Result<bool>> next_chunk_to_before(platform::HttpStream& response, Clock& clock,
                                                             std::optional<Clock::time_point> deadline,
                                                             const std::function<void(std::string_view)>& take) {
    if (!deadline) co_return co_await response.next_chunk_to(take);
    const auto now = clock.now();
    // This is the same clamp as in next_chunk_before, applied to a read that hands each piece to
    // `take` where it lies.
    const Clock::duration remaining = *deadline > now ? *deadline - now : Clock::duration::zero();
    auto raced = co_await platform::with_timeout(clock, remaining, response.next_chunk_to(take));
    if (!raced) co_return platform::fail(platform::FailureKind::Timeout, "the response did not complete in time");
    co_return std::move(*raced);
}

asio::awaitable<std::string> read_error_body(platform::HttpStream& response, Clock& clock,
                                             std::optional<Clock::time_point> deadline) {
    std::string buffer;
    // Reading stops at the bound, at the end of the body, or on a failed read or timeout. For
    // example, with 4000 bytes held, a 200-byte piece adds only 96 bytes and ends the loop without
    // draining the rest.
    while (buffer.size() < kMaxErrorBodyBytes) {
        auto chunk = co_await next_chunk_before(response, clock, deadline);
        if (!chunk || !*chunk) break;
        const std::size_t room = kMaxErrorBodyBytes - buffer.size();
        const std::string& piece = **chunk;
        buffer.append(piece, 0, std::min(room, piece.size()));
        if (piece.size() > room) break;
    }
    co_return platform::unicode::to_utf8_lossy(buffer);
}

asio::awaitable<JsonResult> run_openrouter_request(Clock::duration limit, ProviderClient& client, std::string url,
                                                   const json::value& body, const platform::SecretString& api_key) {
    RouteHeaders headers;
    // OpenRouter gets four headers: content-type, the project's referer, a title and the bearer
    // key.
    headers.push_back(header("content-type", "application/json"));
    headers.push_back(header("HTTP-Referer", kProjectRepositoryUrl));
    headers.push_back(header("X-OpenRouter-Title", "Zorv"));
    headers.push_back(bearer(api_key));
    AttemptRun run(client, kOpenRouterPolicy, std::move(url), std::move(headers), body, limit);
    co_return co_await run.run();
}

asio::awaitable<JsonResult> send_with_retries(ProviderClient& client, std::string url, RouteHeaders route_headers,
                                              const json::value& body, Clock::duration timeout) {
    RouteHeaders headers;
    headers.push_back(header("content-type", "application/json"));
    // The route's headers are moved in after content-type, in the order given.
    for (auto& h : route_headers) headers.push_back(std::move(h));
    AttemptRun run(client, kStandardPolicy, std::move(url), std::move(headers), body, timeout);
    co_return co_await run.run();
}

asio::awaitable<JsonResult> run_bearer_attempts(ProviderClient& client, std::string url,
                                                const platform::SecretString& token, const json::value& body,
                                                Clock::duration timeout) {
    RouteHeaders headers;
    headers.push_back(header("content-type", "application/json"));
    headers.push_back(bearer(token));
    AttemptRun run(client, kStandardPolicy, std::move(url), std::move(headers), body, timeout);
    co_return co_await run.run();
}

}  // namespace zorv::agent
