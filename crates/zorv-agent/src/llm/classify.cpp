/*
 * Classifies provider failures from status codes, error bodies and headers, and words transport
 * and exhausted-retry errors. The text tests run on ASCII-lowered copies through contains_any or
 * earliest. classify_http_failure layers these tests by status, while is_effort_unsupported and
 * supported_efforts_from_error read the same bodies to handle a rejected effort. retry_after_of
 * and retry_wait choose a provider-set delay, duration_text formats every elapsed or limit value,
 * and note_responses_api_required sets the shared ResponsesApiSwitch.
 */
#include "classify.hpp"

#include "config/agent_log.hpp"
#include "json_access.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

namespace zorv::agent {

namespace {

using detail::Level;
using detail::log_record;

// Only A to Z change; other bytes, including UTF-8 sequences, pass through as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

// A missing needle yields npos, the largest size_t, so it never wins the minimum; the result is
// npos only when no needle occurs.
std::size_t earliest(std::string_view text, std::initializer_list<std::string_view> needles) {
    std::size_t best = std::string_view::npos;
    for (auto n : needles) best = std::min(best, text.find(n));
    return best;
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

AgentError error_of(AgentError::Kind kind, std::string message) { return AgentError{kind, std::move(message)}; }

// Digits of `value` (below `unit`), `width` wide, without trailing zeros; empty when zero.
std::string fraction_digits(std::uint64_t value, int width) {
    if (value == 0) return {};
    std::string digits(static_cast<std::size_t>(width), '0');
    // Fills from the right. For example, value 500,000,000 with width 9 gives "500000000", which
    // trims to ".5", and 250,000 with width 6 gives "250000", which trims to ".25".
    for (int i = width - 1; i >= 0 && value > 0; --i, value /= 10) digits[static_cast<std::size_t>(i)] = char('0' + value % 10);
    digits.erase(digits.find_last_not_of('0') + 1);
    return "." + digits;
}

std::string timeout_hint(std::string_view what, std::chrono::nanoseconds limit) {
    return std::string(what) + duration_text(limit) + " (consider raising ZORV_AGENT_LLM_TIMEOUT_SECS)";
}

std::string connect_timeout_text() {
    return "connect timeout: no connection established within " + duration_text(kProviderConnectTimeout);
}

}  // namespace

bool is_context_exceeded(std::string_view text) {
    return contains_any(lowered(text),
                        {"context_length_exceeded", "maximum context length", "context window", "prompt is too long"});
}

bool is_image_input_unsupported(std::string_view text) {
    return contains_any(lowered(text), {"no endpoints found that support image input", "is not a multimodal model"});
}

bool requires_responses_api(std::string_view text) {
    return contains_any(lowered(text), {"/v1/responses", "responses api instead", "use the responses api"});
}

bool is_effort_unsupported(std::string_view body) {
    // A body asking for the Responses API is never treated as an effort complaint, so the API
    // switch gets the chance to handle it.
    if (requires_responses_api(body)) return false;
    if (auto parsed = platform::json::parse(body)) {
        const auto* error = llm::member(*parsed, "error");
        // Looks for "param" in the "error" object when present and non-null, else at the top
        // level. If there is no param string, or the body does not parse, the text scan below
        // decides.
        const auto* e = error && !error->is_null() ? error : &*parsed;
        if (auto param = llm::string_of(llm::member(e, "param"))) return lowered(*param).find("effort") != std::string::npos;
    }
    const std::string text = lowered(body);
    const auto named =
        earliest(text, {"reasoning.effort", "reasoning_effort", "output_config.effort", "thinking effort"});
    if (named == std::string::npos) return false;
    const auto complaint =
        earliest(text, {"unsupported_value", "unsupported value", "not supported", "invalid value", "input should be"});
    if (complaint == std::string::npos) return false;
    // Order matters. "reasoning_effort: not supported" is true, while "unsupported value for
    // reasoning_effort" is false: the name comes after the complaint, and the underscored
    // "unsupported_value" is absent.
    if (named < complaint) return true;
    return text.find("unsupported_value") != std::string::npos && text.find("effort") != std::string::npos;
}

std::vector<Effort> supported_efforts_from_error(std::string_view text, std::optional<Effort> rejected) {
    const std::string low = lowered(text);
    std::size_t start = std::string::npos;
    // The scan starts just past whichever marker ends earliest in the text.
    for (std::string_view marker : {"supported values", "supported:", "one of", "input should be"}) {
        const auto at = low.find(marker);
        if (at != std::string::npos) start = std::min(start, at + marker.size());
    }
    std::vector<Effort> out;
    if (start == std::string::npos) return out;
    std::size_t i = start;
    while (i < low.size()) {
        if (!is_word_byte(low[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < low.size() && is_word_byte(low[end])) ++end;
        const auto level = parse_effort_word(std::string_view(low).substr(i, end - i));
        // Words that parse_effort_word does not accept are skipped, as are repeats and the
        // rejected level. With no rejected level, every parsed level is kept.
        if (level && level != rejected && std::find(out.begin(), out.end(), *level) == out.end()) out.push_back(*level);
        i = end;
    }
    return out;
}

std::string status_text(unsigned status) { return platform::http_status_text(status); }

std::optional<AgentError> classify_http_failure(unsigned status, std::string_view body) {
    using K = AgentError::Kind;
    const auto with_status = [&] { return status_text(status) + ": " + std::string(body); };
    switch (status) {
    case 401:
    // Auth failures keep the provider's body alone, without the status prefix.
    case 403: return error_of(K::LlmAuth, std::string(body));
    case 404:
        if (is_image_input_unsupported(body)) return error_of(K::UnsupportedImageInput, std::string(body));
        return error_of(K::LlmModelNotFound, with_status());
    // The checks run in this order, so a body matching several tests takes the first match. A 400
    // matching none of them falls through to the generic Llm error.
    case 400:
        if (is_context_exceeded(body)) return error_of(K::LlmContextExceeded, with_status());
        if (is_image_input_unsupported(body)) return error_of(K::UnsupportedImageInput, std::string(body));
        if (is_effort_unsupported(body)) return error_of(K::LlmUnsupportedEffort, std::string(body));
        break;
    default:
        // Returning nothing hands these statuses to the retry loop; every other status becomes a
        // final Llm error.
        if (status == 429 || (status >= 499 && status <= 599)) return std::nullopt;
    }
    return error_of(K::Llm, with_status());
}

std::optional<std::chrono::seconds> retry_after_of(const platform::HttpHeaders& headers) {
    const auto raw = headers.get("Retry-After");
    if (!raw) return std::nullopt;
    // Any byte outside printable ASCII or tab rejects the whole header.
    if (!std::all_of(raw->begin(), raw->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
        return std::nullopt;
    std::string_view v = *raw;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.starts_with('+')) v.remove_prefix(1);
    // A date form contains letters and fails here.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // A value too large for uint64 makes from_chars fail, and zero is rejected, so the result is
    // always 1 to 60 seconds. For example, " 120 " gives 60.
    if (ec != std::errc() || end != v.data() + v.size() || seconds == 0) return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, 60));
}

std::optional<std::chrono::seconds> retry_wait(unsigned status, std::string_view body,
                                               std::optional<std::chrono::seconds> retry_after) {
    std::optional<std::string> error_type;
    if (auto parsed = platform::json::parse(body))
        if (auto t = llm::string_of(llm::path(*parsed, {"error", "metadata", "error_type"}))) error_type = std::string(*t);
    // For 429 the header value is used even when it is absent; a 503 waits on the header only when
    // the body's error_type is "provider_overloaded".
    if (status == 429) return retry_after;
    if (status == 503 && error_type == "provider_overloaded") return retry_after;
    return std::nullopt;
}

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations print as zero, which gives "0ms".
    const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    // For example, 1.5 s is 1,500,000,000 ns, which gives "1" plus ".5" plus "s"; 250,000 ns gives
    // "0.25ms".
    if (ns >= 1'000'000'000) return std::to_string(ns / 1'000'000'000) + fraction_digits(ns % 1'000'000'000, 9) + "s";
    return std::to_string(ns / 1'000'000) + fraction_digits(ns % 1'000'000, 6) + "ms";
}

TransportError transport_error_of(const platform::Error& error) {
    using K = TransportError::Kind;
    switch (error.kind) {
    case platform::FailureKind::ConnectTimeout: return {K::ConnectTimeout, error.message};
    case platform::FailureKind::Timeout: return {K::Timeout, error.message};
    case platform::FailureKind::Connect: return {K::Connect, error.message};
    case platform::FailureKind::Send: return {K::Send, error.message};
    // Other, and any value outside the listed kinds, reaches the final return.
    case platform::FailureKind::Other: break;
    }
    return {K::Other, error.message};
}

std::string transport_error_text(const TransportError& error, std::chrono::nanoseconds request_limit) {
    switch (error.kind) {
    // A connect timeout names the fixed client limit, not request_limit. The two text functions
    // differ only in their timeout wording and their prefix.
    case TransportError::Kind::ConnectTimeout: return connect_timeout_text();
    case TransportError::Kind::Timeout: return timeout_hint("read timeout: no response bytes received within ", request_limit);
    default: break;
    }
    return "transport: " + error.text;
}

std::string body_read_error_text(const TransportError& error, std::chrono::nanoseconds request_limit) {
    switch (error.kind) {
    case TransportError::Kind::ConnectTimeout: return connect_timeout_text();
    case TransportError::Kind::Timeout:
        return timeout_hint("request timed out: response did not complete within ", request_limit);
    default: break;
    }
    return "body read: " + error.text;
}

AgentError cumulative_failure(std::chrono::nanoseconds elapsed, std::uint64_t attempts, std::string_view message) {
    const std::string elapsed_text = duration_text(elapsed);
    if (elapsed >= std::chrono::seconds(300)) {
        log_record(Level::Warn, kLlmTarget,
                   "llm: cumulative stall " + elapsed_text + " across " + std::to_string(attempts) + " attempts (" +
                       std::string(message) + ")",
                   {{"cumulative_stall", elapsed_text}, {"attempts", attempts}});
    }
    // For example, 301.5 s over 3 attempts gives "<message> (cumulative 301.5s, 3 attempts)",
    // logged first as a stall. A single attempt reads "1 attempt".
    return AgentError::llm(std::string(message) + " (cumulative " + elapsed_text + ", " + std::to_string(attempts) +
                           " attempt" + (attempts == 1 ? "" : "s") + ")");
}

bool note_responses_api_required(ResponsesApiSwitch& responses_api_required, std::optional<std::string_view> error_body) {
    if (!error_body || !requires_responses_api(*error_body)) return false;
    // Returns true whenever the body asks for the Responses API, even if the switch was already
    // set.
    if (responses_api_required.set()) {
        log_record(Level::Warn, kLlmTarget,
                   "openai: provider asked for the Responses API; routing subsequent OpenAI calls to /v1/responses for "
                   "this process",
                   {{"provider_message", *error_body}});
    }
    return true;
}

}  // namespace zorv::agent
