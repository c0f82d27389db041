// How provider failures are told apart and worded: the text tests, the HTTP status table, retry
// waits, transport and exhausted-retry texts, and what a failure teaches the process (the switch
// to the Responses API, the accepted effort levels). Nothing here sends a request.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::agent {

// The log target of the provider layer.
inline constexpr std::string_view kLlmTarget = "zorv_agent::llm";

// The connect limit of the provider client, which the connect-timeout texts name.
inline constexpr std::chrono::seconds kProviderConnectTimeout{10};

// Text tests, on the text with ASCII letters lowered.
bool is_context_exceeded(std::string_view text);
bool is_image_input_unsupported(std::string_view text);
bool requires_responses_api(std::string_view text);
// A rejected reasoning effort: a JSON `param` string decides alone; else the effort's name must
// come before the complaint.
bool is_effort_unsupported(std::string_view body);

// The levels a failure text lists as acceptable, in order of first mention, without `rejected`.
std::vector<Effort> supported_efforts_from_error(std::string_view text, std::optional<Effort> rejected);

// "400 Bad Request"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_text(unsigned status);

// The AgentError of an HTTP error status, or nothing when the status is one the executor retries
// (429, 499 to 599).
std::optional<AgentError> classify_http_failure(unsigned status, std::string_view body);

// Retry-After in whole seconds (1 to 60); the HTTP-date form and anything malformed give none.
std::optional<std::chrono::seconds> retry_after_of(const platform::HttpHeaders& headers);

// The provider's own delay before the next attempt of a retryable failure, or nothing when the
// runner's backoff applies.
std::optional<std::chrono::seconds> retry_wait(unsigned status, std::string_view body,
                                               std::optional<std::chrono::seconds> retry_after);

// "120s", "1.5s", "500ms", "0.25ms": seconds, or milliseconds below one second, with up to nine
// fraction digits and no trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

// A failure of the HTTP client, by the kind the client reports.
struct TransportError {
    enum class Kind { ConnectTimeout, Timeout, Connect, Send, Other };
    Kind kind = Kind::Other;
    std::string text;  // the client's own text

    bool is_timeout() const { return kind == Kind::ConnectTimeout || kind == Kind::Timeout; }
    // The failures worth another attempt: a timeout, no connection, or the request itself failed.
    bool is_retryable() const { return kind != Kind::Other; }
};
TransportError transport_error_of(const platform::Error& error);

// The request could not be sent or no answer came.
std::string transport_error_text(const TransportError& error, std::chrono::nanoseconds request_limit);
// The answer's body could not be read.
std::string body_read_error_text(const TransportError& error, std::chrono::nanoseconds request_limit);

// The failure once retries are exhausted: "<message> (cumulative <elapsed>, <n> attempt[s])";
// from 300 s on a stall warning is logged first.
AgentError cumulative_failure(std::chrono::nanoseconds elapsed, std::uint64_t attempts, std::string_view message);

// For a failure that carried an HTTP error body (`error_body`; nothing for other failures): when
// the body asks for the Responses API, sets the switch and returns true. Only the call that
// changed the switch logs the warning.
bool note_responses_api_required(ResponsesApiSwitch& responses_api_required, std::optional<std::string_view> error_body);

}  // namespace zorv::agent
