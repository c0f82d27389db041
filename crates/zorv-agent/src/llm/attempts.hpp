// The attempt engine under every model request but the subscription's stream: the body serialised
// once per run, three attempts under escalating time limits, jittered waits, bounded reading of
// answers and error bodies, and the mapping of each outcome to an AgentError. The OpenRouter route
// and the others differ only in a small policy.
#pragma once

#include <zorv/agent/llm/provider.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/secret.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::uint32_t kMaxAttempts = 3;
inline constexpr std::uint64_t kMaxResponseBytes = 16777216;
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;
inline constexpr std::chrono::seconds kHighestEscalatedLimit{1200};

// The project's public repository (OpenRouter's HTTP-Referer) and OpenRouter's credits page.
inline constexpr std::string_view kProjectRepositoryUrl = "https://github.com/zorv-project/zorv";
inline constexpr std::string_view kOpenRouterCreditsUrl = "https://openrouter.ai/settings/credits";

using JsonResult = std::expected<boost::json::value, AgentError>;

// One header of a route; values may be keys, so all are kept as secrets.
struct RouteHeader {
    std::string name;
    platform::SecretString value;
};
using RouteHeaders = std::vector<RouteHeader>;

// min(base × 2^timeout_failures, max(base, 1200 s)); the multiplier saturates at 2^32 − 1 and the
// product at the longest duration.
platform::Clock::duration attempt_time_limit(platform::Clock::duration base, std::uint32_t timeout_failures);

// The pause after failed attempt `attempt` (0-based): 500 ms × 2^attempt, at most 8 s, jittered into
// [half, full) by `random`; the whole step when no random value came.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::optional<std::uint64_t> random);

// Waits backoff_delay(attempt) on `clock`, with jitter from the operating system's random source.
boost::asio::awaitable<void> retry_delay(platform::Clock& clock, std::uint32_t attempt);

// The next piece of a body, or a Timeout failure once `deadline` passes (none: no limit).
boost::asio::awaitable<platform::Result<std::optional<std::string>>> next_chunk_before(
    platform::HttpStream& response, platform::Clock& clock, std::optional<platform::Clock::time_point> deadline);

// The next piece of a body handed to `take` where it lies (false at the body's end), or a Timeout
// failure once `deadline` passes (none: no limit).
boost::asio::awaitable<platform::Result<bool>> next_chunk_to_before(
    platform::HttpStream& response, platform::Clock& clock, std::optional<platform::Clock::time_point> deadline,
    const std::function<void(std::string_view)>& take);

// The reply's Content-Length, when it is a plain decimal number.
std::optional<std::uint64_t> declared_length(const platform::HttpHeaders& headers);

// At most the first 4,096 bytes of the body as text, each invalid UTF-8 sequence (and a character
// cut at the bound) as U+FFFD. A failed read or the deadline ends it with what came.
boost::asio::awaitable<std::string> read_error_body(platform::HttpStream& response, platform::Clock& clock,
                                                    std::optional<platform::Clock::time_point> deadline = {});

// The OpenRouter route: its headers, 402/403/404 texts, Retry-After waits and final texts, and its
// own warnings (none for a retried status).
boost::asio::awaitable<JsonResult> run_openrouter_request(platform::Clock::duration limit, ProviderClient& client,
                                                          std::string url, const boost::json::value& body,
                                                          const platform::SecretString& api_key);

// The Anthropic route: "content-type" and then the route's key headers.
boost::asio::awaitable<JsonResult> send_with_retries(ProviderClient& client, std::string url, RouteHeaders headers,
                                                     const boost::json::value& body, platform::Clock::duration timeout);

// One run of attempts of a bearer route ("content-type", "authorization"); a 401 or 403 ends it at
// once with LlmAuth, which leads the caller to renew the token.
boost::asio::awaitable<JsonResult> run_bearer_attempts(ProviderClient& client, std::string url,
                                                       const platform::SecretString& token,
                                                       const boost::json::value& body, platform::Clock::duration timeout);

}  // namespace zorv::agent
