/*
 * Bookkeeping for a pooled agent's sessions: scopes are hashed for unordered maps, delivered event
 * ids are remembered in a bounded, insertion-ordered record, scopes get short key texts, and
 * session replies are read for config and permission modes. The scope hash mixes the variant index
 * with the channel id and, where the alternative has one, the root event id. The delivered-event
 * set and its order deque must change together so that eviction removes the same id from both.
 * permission_mode_id reads modes.availableModes from a session reply and returns the first
 * candidate id the agent actually offers.
 */
#include <zorv/acp/pool/pool_agent.hpp>

#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace json = platform::json;

namespace {

// The constant and the shifted seed make the result depend on the order of the parts as well as
// their values, so swapped parts usually hash differently.
std::size_t combine(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

std::size_t hash_uuid(const platform::Uuid& id) {
    // The raw id bytes are hashed as a string view, so two ids with equal bytes always hash equal.
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

}  // namespace

std::size_t SessionScopeHash::operator()(const SessionScope& scope) const noexcept {
    // Seeding with the variant index keeps scopes of different kinds that share a channel id
    // apart.
    std::size_t h = scope.index();
    std::visit(
        [&](const auto& s) {
            h = combine(h, hash_uuid(s.channel_id));
            // The requires-expression is checked at compile time for each alternative, so only
            // alternatives with a root_event_id mix it in.
            if constexpr (requires { s.root_event_id; }) h = combine(h, std::hash<std::string>{}(s.root_event_id));
        },
        scope);
    return h;
}

void note_delivered_event(DeliveredContext& record, std::string event_id) {
    // A repeated id changes nothing, not even its place in the eviction order.
    if (!record.delivered_events.insert(event_id).second) return;
    record.delivered_event_order.push_back(std::move(event_id));
    // Once the order exceeds kDeliveredEventIds, the oldest id leaves both the deque and the set,
    // so both stay at most kDeliveredEventIds long.
    if (record.delivered_event_order.size() <= kDeliveredEventIds) return;
    record.delivered_events.erase(record.delivered_event_order.front());
    record.delivered_event_order.pop_front();
}

std::string session_key_text(const SessionScope& scope) {
    if (std::holds_alternative<ConversationScope>(scope)) return "conversation";
    if (std::holds_alternative<MainScope>(scope)) return "main";
    // Thread keys show only the first 8 code points of the root id; for example, root "abcdef0123"
    // gives "thread:abcdef01".
    const auto& root = std::get<ThreadScope>(scope).root_event_id;
    return "thread:" + std::string(platform::unicode::truncate_code_points(root, 8));
}

CapturedSessionConfig capture_session_config(const json::value& result) {
    CapturedSessionConfig c;
    c.config_options = session_config_options(result);
    c.models = session_models_state(result);
    c.thought_level_config_id = find_thought_level_option(result);
    return c;
}

SessionTables new_tracking_maps() { return SessionTables{}; }

std::optional<std::string> permission_mode_id(const json::value& session_result, PermissionMode mode) {
    std::vector<std::string_view> candidates;
    switch (mode) {
    // Default asks for no particular mode, so no id is looked up.
    case PermissionMode::Default: return std::nullopt;
    case PermissionMode::Auto: candidates = {"auto"}; break;
    case PermissionMode::AcceptEdits: candidates = {"acceptEdits"}; break;
    // Candidates are tried in the listed order, so when an agent offers both ids,
    // bypassPermissions is chosen.
    case PermissionMode::BypassPermissions: candidates = {"bypassPermissions", "agent-full-access"}; break;
    case PermissionMode::DontAsk: candidates = {"dontAsk"}; break;
    case PermissionMode::Plan: candidates = {"plan"}; break;
    }
    const auto* obj = session_result.if_object();
    const json::value* modes = obj ? obj->if_contains("modes") : nullptr;
    const json::value* available = modes && modes->is_object() ? modes->as_object().if_contains("availableModes") : nullptr;
    // A missing or non-array availableModes gives no id; inside the array, entries that are not
    // objects or lack a string id are skipped.
    if (!available || !available->is_array()) return std::nullopt;
    for (auto candidate : candidates) {
        for (const auto& m : available->as_array()) {
            const auto* mo = m.if_object();
            const json::value* id = mo ? mo->if_contains("id") : nullptr;
            if (id && id->is_string() && id->as_string() == candidate) return std::string(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace zorv::acp
