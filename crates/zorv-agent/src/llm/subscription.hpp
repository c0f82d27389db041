// The ChatGPT-subscription request: the body rewritten for the subscription backend, one streamed
// request with at most one token renewal, the incremental reader of its event stream, and the
// mapping of the backend's failures to AgentErrors whose texts all begin with "ChatGPT plan".
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::uint64_t kMaxPlanStreamBytes = 16777216;
inline constexpr std::size_t kMaxPrintableParamBytes = 80;

// A copy of a Responses API body in the form the subscription backend takes; pure.
boost::json::value subscription_request_body(const boost::json::value& body);

// The state of one event stream: only the unfinished line, the data of the event being read and
// the output items are held, never the stream itself.
struct PlanStreamParser {
    std::string line;   // bytes not yet ended by a line feed
    std::string data;   // the event's `data:` values joined by line feeds
    std::uint64_t total_received = 0;
    std::map<std::uint64_t, boost::json::value> output_items;  // by output_index
};

// Nothing yet (nullopt), the final response, or the failure the stream announced.
using PlanStreamStep = std::expected<std::optional<boost::json::value>, AgentError>;
PlanStreamStep feed_plan_stream(PlanStreamParser& parser, std::string_view chunk);

// The output items in ascending output_index order.
boost::json::array collect_output_items(const std::map<std::uint64_t, boost::json::value>& items);

// The error code's mapping (at /error/code, else /response/error/code), or nothing.
std::optional<AgentError> plan_error_from_code(std::string_view text);
AgentError plan_error_from_text(std::string_view text, bool not_found);
AgentError plan_error_from_status(unsigned status, std::string_view body);
// A `param` fit to be named: at most 80 bytes, each one '!' to '~' (empty accepted).
std::optional<std::string> printable_param(std::optional<std::string_view> param);

// One streamed request to `url` with the client's credential (renewed once after a 401); the head
// and every chunk wait at most one LLM time limit each. No limit over the whole call.
boost::asio::awaitable<std::expected<boost::json::value, AgentError>> stream_plan_request(
    std::string url, ProviderClient& client, const AgentConfig& config, const boost::json::value& body);

}  // namespace zorv::agent
