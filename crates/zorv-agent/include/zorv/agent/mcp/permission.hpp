// The agent-wide table of pending `session/request_permission` exchanges and the routing of the
// client's answers to them: the JSON-RPC pending table, with ids "perm-<n>" and a cap on the
// exchanges outstanding at once.
#pragma once

#include <zorv/agent/llm/records.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/jsonrpc.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

// Shared by the wire reader (answers) and every tool call of every session (requests). The table
// has its own lock, held only to enter or remove one exchange.
struct PermissionBroker {
    PermissionBroker(platform::Clock& clock, std::uint64_t max_pending, std::chrono::seconds wait)
        : table(clock, static_cast<std::size_t>(max_pending)), timeout(wait), clock(&clock) {}
    // Its counter numbers the exchanges; its slots (at least one) are the cap.
    platform::jsonrpc::PendingTable table;
    std::chrono::seconds timeout;
    platform::Clock* clock;  // the answer deadlines
};

std::shared_ptr<PermissionBroker> create_permission_broker(std::uint64_t max_pending, std::chrono::seconds timeout,
                                                        platform::Clock& clock = platform::system_clock());

// One outstanding exchange: its id and where the answer arrives. Dropping it removes the entry
// and gives its slot back.
class PendingPermission {
public:
    explicit PendingPermission(platform::jsonrpc::PendingRequest request, std::uint64_t id)
        : request_(std::move(request)), id_(id) {}
    std::uint64_t id() const { return id_; }
    std::string id_text() const { return "perm-" + std::to_string(id_); }
    // For waits that race the answer with a cancel and a deadline.
    const platform::jsonrpc::PendingRequest& request() const { return request_; }
    // The answer's payload (its result, or null for any other answer); nothing when the exchange
    // ended without one (the connection ended).
    boost::asio::awaitable<std::optional<boost::json::value>> answer() const;

private:
    platform::jsonrpc::PendingRequest request_;
    std::uint64_t id_;
};

// Takes the next id and enters it, holding `slot` (a slot of the broker's table) until dropped.
PendingPermission register_pending_permission(const std::shared_ptr<PermissionBroker>& broker,
                                              platform::jsonrpc::Slot slot = platform::jsonrpc::Slot());

// "perm-<n>" exactly as the agent writes it, else nothing.
std::optional<std::uint64_t> parse_permission_id(const boost::json::value& id);

// Completes the pending request the id names; anything else is logged and dropped.
void route_client_response(PermissionBroker& broker, const boost::json::value& id, boost::json::value payload);

// True only for {"outcome":{"outcome":"selected","optionId":"allow_once"}}; every other answer
// refuses with kPermissionDenied.
bool parse_permission_outcome(const boost::json::value& result);

inline constexpr std::string_view kPermissionDenied = "permission denied: the tool call was not authorized";
inline constexpr std::string_view kPermissionTimedOut = "permission request timed out: the tool call was not authorized";
inline constexpr std::string_view kPermissionUndeliverable =
    "permission request undeliverable: the tool call was not authorized";

struct PermissionAllowed {};
struct PermissionRefused {
    std::string text;
};
struct PermissionCancelled {};
using PermissionDecision = std::variant<PermissionAllowed, PermissionRefused, PermissionCancelled>;

// Asks the client whether `call` may run: waits for a slot of the broker, sends the request and
// waits for the answer, all under one deadline of the broker's timeout; a change of `cancel`
// ends every wait.
boost::asio::awaitable<PermissionDecision> request_tool_permission(std::string session_id,
                                                                   std::shared_ptr<PermissionBroker> broker,
                                                                   platform::Channel<boost::json::value>::Sender outbound,
                                                                   ToolCall call,
                                                                   platform::Watch<bool>::Receiver cancel,
                                                                   std::uint32_t protocol_version);

// Two underscores in a row anywhere in `text`: such names cannot form an exposed tool name.
bool contains_double_underscore(std::string_view text);

}  // namespace zorv::agent
