/*
 * Asks the client for permission before a tool call runs, over JSON-RPC, and turns the reply into
 * a decision. A PermissionBroker pairs a clock and a timeout with a table of outstanding requests.
 * request_tool_permission takes a slot from that table, registers a request under the string id
 * "perm-N", sends the request envelope on the outbound channel and waits. route_client_response
 * parses the id of each incoming response and completes the matching table entry, which ends that
 * wait. Cancellation, the deadline or a closed channel end the exchange early with a Cancelled or
 * Refused decision.
 */
#include <zorv/agent/mcp/permission.hpp>

#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/select.hpp>

#include <charconv>

#include <boost/json.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

// The arguments are passed on in the constructor's order: clock first, then max_pending, then
// timeout.
std::shared_ptr<PermissionBroker> create_permission_broker(std::uint64_t max_pending, std::chrono::seconds timeout,
                                                        platform::Clock& clock) {
    return std::make_shared<PermissionBroker>(clock, max_pending, timeout);
}

// Empty when the request's wait ends without a reply; otherwise it is the reply's JSON value.
boost::asio::awaitable<std::optional<json::value>> PendingPermission::answer() const {
    auto reply = co_await request_.wait();
    if (!reply) co_return std::nullopt;
    co_return std::move(reply->value);
}

// The table's next number becomes both the numeric id and the wire id "perm-<n>", which
// parse_permission_id turns back into the number.
PendingPermission register_pending_permission(const std::shared_ptr<PermissionBroker>& broker,
                                              platform::jsonrpc::Slot slot) {
    const std::uint64_t id = broker->table.next_number();
    auto request = broker->table.add(json::value("perm-" + std::to_string(id)), platform::jsonrpc::Limit(), std::move(slot));
    return PendingPermission(std::move(request), id);
}

// Accepts only the exact form that register_pending_permission produces. "perm-42" gives 42.
// "perm-042", "perm-", "perm-4x", a number that does not fit in 64 bits, and any id that is not a
// string all give nothing.
std::optional<std::uint64_t> parse_permission_id(const json::value& id) {
    if (!id.is_string()) return std::nullopt;
    const std::string_view s = id.get_string();
    if (!s.starts_with("perm-")) return std::nullopt;
    const std::string_view digits = s.substr(5);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    if (std::to_string(n) != digits) return std::nullopt;  // no sign, no leading zeros
    return n;
}

// Responses whose id is not a permission id are dropped with a debug record. A well-formed id that
// matches no entry, such as one already answered or timed out, is also only logged. The payload is
// always filed as a result.
void route_client_response(PermissionBroker& broker, const json::value& id, json::value payload) {
    if (!parse_permission_id(id)) {
        // When verbatim_number_text yields text, that text is logged instead of the re-serialised
        // id.
        const auto verbatim = verbatim_number_text(id);
        log_record(Level::Debug, "permission",
                   "ignoring response with unrecognized id " + (verbatim ? std::string(*verbatim) : json::serialize(id)));
        return;
    }
    platform::jsonrpc::Response answer{id, platform::jsonrpc::ResponseKind::Result, std::move(payload)};
    if (!broker.table.complete(std::move(answer)))
        log_record(Level::Debug, "permission", "ignoring unknown/late permission id " + json::serialize(id));
}

// Only {"outcome":{"outcome":"selected","optionId":"allow_once"}} counts as allowed. Any other
// shape, option or outcome is read as a refusal.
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

bool contains_double_underscore(std::string_view text) { return text.find("__") != std::string_view::npos; }

boost::asio::awaitable<PermissionDecision> request_tool_permission(std::string session_id,
                                                                   std::shared_ptr<PermissionBroker> broker,
                                                                   platform::Channel<json::value>::Sender outbound,
                                                                   ToolCall call, platform::Watch<bool>::Receiver cancel,
                                                                   std::uint32_t protocol_version) {
    using platform::select;
    if (!broker) co_return PermissionRefused{std::string(kPermissionUndeliverable)};  // nobody to ask
    platform::Clock& clock = *broker->clock;
    // A single deadline covers the whole exchange: waiting for a slot, waiting for room on the
    // channel and waiting for the reply all share it.
    const auto deadline = platform::later_by(clock.now(), broker->timeout);
    // Checked up front because the selects below watch only for changes of the flag.
    if (cancel.get()) co_return PermissionCancelled{};

    platform::jsonrpc::Slot slot;
    {
        // The branch order gives the meaning of ev.index(): 0 is cancel, 1 is the deadline, 2 is a
        // free slot.
        auto ev = co_await select(cancel.changed_branch(),
                                  platform::DeadlineBranch(clock, deadline),
                                  broker->table.slot_branch());
        if (ev.index() == 0) co_return PermissionCancelled{};
        if (ev.index() == 1) co_return PermissionRefused{std::string(kPermissionTimedOut)};
        slot = std::move(std::get<2>(ev));
    }

    // The request is registered before the message is sent, so a reply that arrives at once finds
    // its entry.
    const PendingPermission pending = register_pending_permission(broker, std::move(slot));
    const json::value raw_input = call.arguments;
    json::value message = permission_request_envelope(
        json::value(pending.id_text()),
        build_permission_request(protocol_version, session_id, call.id, call.name, raw_input));
    // A full channel is not an error. The loop waits until there is room for one message and then
    // tries again, while a closed channel means the client cannot be asked.
    for (;;) {
        auto sent = outbound.try_send(std::move(message));
        if (sent) break;
        if (sent.error() == platform::TrySendError::Closed)
            co_return PermissionRefused{std::string(kPermissionUndeliverable)};
        auto ev = co_await select(cancel.changed_branch(),
                                  platform::DeadlineBranch(clock, deadline),
                                  outbound.room_branch(1));
        if (ev.index() == 0) co_return PermissionCancelled{};
        if (ev.index() == 1) co_return PermissionRefused{std::string(kPermissionTimedOut)};
    }
    // Catches a cancel that came while the message was being sent.
    if (cancel.get()) co_return PermissionCancelled{};

    // The order differs from the first select: here 1 is the reply and 2 is the deadline.
    auto ev = co_await select(cancel.changed_branch(),
                              pending.request().reply_branch(),
                              platform::DeadlineBranch(clock, deadline));
    if (ev.index() == 0) co_return PermissionCancelled{};
    if (ev.index() == 2) co_return PermissionRefused{std::string(kPermissionTimedOut)};
    const auto& reply = std::get<1>(ev);
    // A missing reply or any outcome other than allow_once is a denial, not a timeout.
    if (reply && parse_permission_outcome(reply->value)) co_return PermissionAllowed{};
    co_return PermissionRefused{std::string(kPermissionDenied)};
}

}  // namespace zorv::agent
