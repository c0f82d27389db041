// The agent-wide table of pending `session/request_permission` exchanges and the routing of the
// client's answers to them.
#pragma once

#include <zorv/platform/channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

namespace zorv::agent {

struct PermissionBroker {
    std::atomic<std::uint64_t> next_id{0};
    std::uint64_t max_pending = 1;  // permits of the exchanges outstanding at once
    std::chrono::seconds timeout{330};
    std::mutex mutex;
    std::unordered_map<std::uint64_t, platform::OneShot<boost::json::value>::Sender> pending;
};

std::shared_ptr<PermissionBroker> new_permission_broker(std::uint64_t max_pending, std::chrono::seconds timeout);

// One outstanding request: its id and where the answer arrives. Dropping it removes the entry.
class PendingPermission {
public:
    PendingPermission(std::shared_ptr<PermissionBroker> broker, std::uint64_t id,
                      platform::OneShot<boost::json::value>::Receiver rx);
    PendingPermission(PendingPermission&&) noexcept = default;
    ~PendingPermission();
    std::uint64_t id() const { return id_; }
    std::string id_text() const { return "perm-" + std::to_string(id_); }
    platform::OneShot<boost::json::value>::Receiver& receiver() { return rx_; }

private:
    std::shared_ptr<PermissionBroker> broker_;
    std::uint64_t id_ = 0;
    platform::OneShot<boost::json::value>::Receiver rx_;
};

PendingPermission register_pending_permission(const std::shared_ptr<PermissionBroker>& broker);

// "perm-<n>" exactly as the agent writes it, else nothing.
std::optional<std::uint64_t> parse_permission_id(const boost::json::value& id);

// Completes the pending request the id names; anything else is logged and dropped.
void route_client_response(PermissionBroker& broker, const boost::json::value& id, boost::json::value payload);

// True only for {"outcome":{"outcome":"selected","optionId":"allow_once"}}.
bool parse_permission_outcome(const boost::json::value& result);

}  // namespace zorv::agent
