// The agent-wide table of pending `session/request_permission` exchanges and the routing of the
// client's answers to them: the JSON-RPC pending table, with ids "perm-<n>" and a cap on the
// exchanges outstanding at once.
#pragma once

#include <zorv/platform/clock.hpp>
#include <zorv/platform/jsonrpc.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

// Shared by the wire reader (answers) and every tool call of every session (requests). The table
// has its own lock, held only to enter or remove one exchange.
struct PermissionBroker {
    PermissionBroker(platform::Clock& clock, std::uint64_t max_pending, std::chrono::seconds wait)
        : table(clock, static_cast<std::size_t>(max_pending)), timeout(wait) {}
    // Its counter numbers the exchanges; its slots (at least one) are the cap.
    platform::jsonrpc::PendingTable table;
    std::chrono::seconds timeout;
};

std::shared_ptr<PermissionBroker> new_permission_broker(std::uint64_t max_pending, std::chrono::seconds timeout,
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

// True only for {"outcome":{"outcome":"selected","optionId":"allow_once"}}.
bool parse_permission_outcome(const boost::json::value& result);

}  // namespace zorv::agent
