// Edit routing: the original's fetch under its limit, its checks, and the reply position it gives.
#include <zorv/acp/admission/edit_routing.hpp>

#include <zorv/core/verify.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

// These two kinds are the only ones the fetch accepts as the edited original, so another kind is
// never returned as one.
constexpr std::uint32_t kKindOriginalMessage = 9;
constexpr std::uint32_t kKindOriginalAlt = 40002;

// Logs the refusal with both the edit's id and the target id, then yields no route.
std::optional<EditRoute> refuse(const nostr::Event& edit, const std::string& target, const std::string& message) {
    ZORV_WARN(kEditRoutingTarget, message, {"edit_event_id", edit.id.to_hex()}, {"target_event_id", target});
    return std::nullopt;
}

}  // namespace

// Returns a route only when the relay returns the edit's target from this channel, it parses as an
// event, its id is the requested one and its signature verifies. Every other outcome is logged
// through refuse and gives nullopt.
boost::asio::awaitable<std::optional<EditRoute>> route_edit(nostr::Event event, RelayHttpClient client,
                                                            platform::Uuid channel) {
    auto target = edit_target_id(event);
    // An edit without a target, or with one that is not a valid hex event id, returns nothing: no
    // log line and no relay request.
    if (!target || !nostr::EventId::from_hex(*target)) co_return std::nullopt;
    RelayFilter filter;
    filter.ids = std::vector<std::string>{*target};
    filter.kinds = std::vector<std::uint32_t>{kKindOriginalMessage, kKindOriginalAlt};
    filter.tags['h'] = {channel.to_string()};
    filter.limit = 1;
    std::vector<RelayFilter> filters{std::move(filter)};
    auto& clock = *client.clock;
    // An answer that is in when the limit passes is still taken.
    auto reply = co_await platform::with_timeout(clock, kEditFetchLimit, relay_query(client, std::move(filters)));
    // An empty outer result means the limit passed. A present one holding an error means the relay
    // request itself failed.
    if (!reply) co_return refuse(event, *target, "edit routing: original event fetch timed out");
    if (!*reply) co_return refuse(event, *target, "edit routing: original event fetch failed: " + relay_error_display(reply->error()));
    const auto* events = (**reply).if_array();
    if (!events || events->empty()) co_return refuse(event, *target, "edit routing: original event was not returned");
    // The first returned element is written back to text and parsed as an event, so JSON that is
    // not a well-formed event gets its own refusal.
    auto original = nostr::parse_event(json::write_compact((*events)[0]));
    if (!original) co_return refuse(event, *target, "edit routing: malformed original event: " + original.error().message);
    // The relay may answer with another event or a forged one, so the id is compared with the
    // target and the signature is checked before the original's thread position is trusted.
    if (original->id.to_hex() != *target || !core::verify_event(*original))
        co_return refuse(event, *target, "edit routing: original event failed id/signature verification");
    co_return EditRoute{*target, event_thread_ref(*original)};
}

// Starts from resolve_thread_ref. When a route exists but gives no root, the target id becomes
// both root and parent, so the reply threads under the edited original. For example, an edit of a
// top-level message with target "ab…" gives root = parent = "ab…". Without a route the position is
// left as resolved.
ThreadRef edit_route_key(const nostr::Event& event, const std::optional<EditRoute>& route) {
    auto position = resolve_thread_ref(event, route);
    if (route && !position.root) {
        if (auto target = edit_target_id(event)) {
            position.root = *target;
            position.parent = *target;
        }
    }
    return position;
}

}  // namespace zorv::acp
