/*
 * Matches permission requests to client replies by id. `register_pending_permission` takes the
 * next counter value, stores the sending half of a one-shot channel in the broker's pending map
 * under the mutex, and returns a `PendingPermission` that holds the receiving half.
 * `route_client_response` parses the id, moves the matching sender out of the map under the lock,
 * and sends the payload after releasing it. A `PendingPermission` removes its own entry when
 * destroyed, whether or not a reply came. `parse_permission_outcome` then reads a reply as allowed
 * or not.
 */
#include <zorv/agent/permission.hpp>

#include <charconv>

#include <boost/json.hpp>

#include "agent_log.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

std::shared_ptr<PermissionBroker> new_permission_broker(std::uint64_t max_pending, std::chrono::seconds timeout) {
    auto b = std::make_shared<PermissionBroker>();
    // A limit of 0 is raised to 1.
    b->max_pending = max_pending < 1 ? 1 : max_pending;
    b->timeout = timeout;
    return b;
}

PendingPermission::PendingPermission(std::shared_ptr<PermissionBroker> broker, std::uint64_t id,
                                     platform::OneShot<json::value>::Receiver rx)
    : broker_(std::move(broker)), id_(id), rx_(std::move(rx)) {}

// Removes the entry whether or not it was already answered. An entry that `route_client_response`
// took out is simply not found by the erase.
PendingPermission::~PendingPermission() {
    if (!broker_) return;
    std::lock_guard lock(broker_->mutex);
    broker_->pending.erase(id_);
}

PendingPermission register_pending_permission(const std::shared_ptr<PermissionBroker>& broker) {
    const std::uint64_t id = broker->next_id.fetch_add(1);
    auto [tx, rx] = platform::OneShot<json::value>::make();
    {
        std::lock_guard lock(broker->mutex);
        broker->pending.insert_or_assign(id, std::move(tx));
    }
    return PendingPermission(broker, id, std::move(rx));
}

std::optional<std::uint64_t> parse_permission_id(const json::value& id) {
    if (!id.is_string()) return std::nullopt;
    const std::string_view s = id.get_string();
    if (!s.starts_with("perm-")) return std::nullopt;
    const std::string_view digits = s.substr(5);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    // The round trip rejects leading zeros: "perm-7" gives 7, while "perm-007" and "perm-" give
    // nothing.
    if (std::to_string(n) != digits) return std::nullopt;  // no sign, no leading zeros
    return n;
}

void route_client_response(PermissionBroker& broker, const json::value& id, json::value payload) {
    auto n = parse_permission_id(id);
    if (!n) {
        log_record(Level::Debug, "permission", "ignoring response with unrecognized id " + json::serialize(id));
        return;
    }
    std::optional<platform::OneShot<json::value>::Sender> tx;
    {
        std::lock_guard lock(broker.mutex);
        if (auto it = broker.pending.find(*n); it != broker.pending.end()) {
            // The sender is moved out and its entry erased under the lock, so each id is answered
            // at most once. The send happens after the lock is released.
            tx.emplace(std::move(it->second));
            broker.pending.erase(it);
        }
    }
    if (!tx) {
        log_record(Level::Debug, "permission", "ignoring unknown/late permission id " + json::serialize(id));
        return;
    }
    tx->send(std::move(payload));
}

// True only for {"outcome": {"outcome": "selected", "optionId": "allow_once"}}. Any other shape or
// value reads as not allowed.
bool parse_permission_outcome(const json::value& result) {
    const auto* obj = result.if_object();
    if (!obj) return false;
    const auto* outcome = obj->if_contains("outcome");
    if (!outcome || !outcome->is_object()) return false;
    const auto* kind = outcome->get_object().if_contains("outcome");
    const auto* option = outcome->get_object().if_contains("optionId");
    return kind && kind->is_string() && kind->get_string() == "selected" && option && option->is_string() &&
           option->get_string() == "allow_once";
}

}  // namespace zorv::agent
