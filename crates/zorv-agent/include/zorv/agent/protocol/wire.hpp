// The ACP messages zorv_agent writes and the classification of those it reads: envelopes, session
// updates, the usage notification, permission requests, stop reasons and the agent's error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <zorv/platform/jsonrpc.hpp>

#include <boost/json/value.hpp>

namespace zorv::agent {

namespace jsonrpc = platform::jsonrpc;

// The agent's error codes beside the protocol's own (jsonrpc::kInvalidParams, jsonrpc::kServerError
// for every other failure, ...).
inline constexpr std::int32_t kCredentialRejected = -32001;
inline constexpr std::int32_t kModelNotFound = -32002;

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };
std::string_view to_string(StopReason r);

struct AgentError {
    enum class Kind {
        InvalidParams,
        Llm,
        LlmAuth,
        LlmModelNotFound,
        LlmContextExceeded,
        UnsupportedImageInput,
        LlmUnsupportedEffort,
        Mcp,
        Cancelled,
    };
    Kind kind = Kind::Llm;
    std::string message;  // unused for Cancelled

    static AgentError invalid_params(std::string m) { return {Kind::InvalidParams, std::move(m)}; }
    static AgentError llm(std::string m) { return {Kind::Llm, std::move(m)}; }
    static AgentError llm_auth(std::string m) { return {Kind::LlmAuth, std::move(m)}; }
    static AgentError mcp(std::string m) { return {Kind::Mcp, std::move(m)}; }
    static AgentError cancelled() { return {Kind::Cancelled, {}}; }
    friend bool operator==(const AgentError&, const AgentError&) = default;
};

std::string fmt_agent_error(const AgentError& e);
std::int32_t agent_error_code(const AgentError& e);
std::string_view agent_error_kind_name(AgentError::Kind k);  // "invalid-params", "llm", "auth", ...

// A token count: absent, known, or invalid (final).
class UsageCount {
public:
    static UsageCount absent() { return UsageCount(); }
    static UsageCount known(std::uint64_t v) { return UsageCount(State::Known, v); }
    static UsageCount invalid() { return UsageCount(State::Invalid, 0); }

    bool is_absent() const { return state_ == State::Absent; }
    bool is_known() const { return state_ == State::Known; }
    bool is_invalid() const { return state_ == State::Invalid; }
    std::optional<std::uint64_t> value() const {
        return state_ == State::Known ? std::optional<std::uint64_t>(value_) : std::nullopt;
    }
    // Adds a run's count into an accumulated one.
    void add(const UsageCount& run);
    // Adds a count one response reported: absent becomes known, an overflow invalid.
    void add_reported(std::uint64_t n);
    friend bool operator==(const UsageCount&, const UsageCount&) = default;

private:
    enum class State { Absent, Known, Invalid };
    UsageCount() = default;
    UsageCount(State s, std::uint64_t v) : state_(s), value_(v) {}
    State state_ = State::Absent;
    std::uint64_t value_ = 0;
};

struct UsageTotals {
    UsageCount input = UsageCount::absent();
    UsageCount output = UsageCount::absent();
    UsageCount cached_input = UsageCount::absent();
    UsageCount cache_write = UsageCount::absent();
    UsageCount total = UsageCount::absent();
    void add(const UsageTotals& run);
    friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

struct PricingIdentity {
    std::string authority;
    std::string model;
    std::optional<std::string> cache_class;
};

boost::json::value build_result_response(const boost::json::value& id, boost::json::value result);
boost::json::value build_error_response(const boost::json::value& id, std::int32_t code, std::string_view message);
boost::json::value build_session_update(std::string_view session_id, boost::json::value update);
boost::json::value build_session_update_with_meta(std::string_view session_id, boost::json::value update,
                                                  boost::json::value meta);
boost::json::value build_extension_session_update(std::string_view session_id, boost::json::value update);
boost::json::value build_usage_update(const UsageTotals& totals, std::string_view model,
                                      const std::optional<PricingIdentity>& pricing);
boost::json::value build_permission_request(std::uint32_t protocol_version, std::string_view session_id,
                                            std::string_view tool_call_id, std::string_view title,
                                            const boost::json::value& raw_input);
boost::json::value permission_request_envelope(const boost::json::value& id, boost::json::value params);

struct IncomingRequest {
    std::string method;
    boost::json::value id;
    boost::json::value params;
};
struct IncomingNotification {
    std::string method;
    boost::json::value params;
};
struct IncomingResponse {
    boost::json::value id;
    boost::json::value result;
};
struct IncomingInvalid {
    std::int32_t code = jsonrpc::kInvalidRequest;
    std::string message;
    boost::json::value id;
};
using IncomingMessage = std::variant<IncomingRequest, IncomingNotification, IncomingResponse, IncomingInvalid>;

// The protocol's classification (version required) in the agent's terms: a response carries its
// result only when it has one and no error, else null.
IncomingMessage classify_message(const boost::json::value& v);

// A request id that is a number the writer would not give back as it came (beyond the double
// range, `-0`, `1E2`, `1.50`, ...) travels from `parse_frame` to the writer as this value, so that
// the answer carries the id's own text and the client can match it. None of the reader's values
// looks like it.
boost::json::value verbatim_number(std::string_view text);
// The text of such an id; none for any other value.
std::optional<std::string_view> verbatim_number_text(const boost::json::value& v);

// Compact JSON with object members in ascending byte order of their keys at every depth. Strings that
// are not valid UTF-8 are repaired with U+FFFD, so that no client refuses the line. A message whose
// `id` is a verbatim number has that text as its id.
std::string serialize_sorted(const boost::json::value& v);

}  // namespace zorv::agent
