// The owner control frame intake, the command targets, the announcements command and the control
// results it and the session controls record.
#include <zorv/acp/presence/owner_control.hpp>

#include <zorv/acp/acp_client/observer_control.hpp>
#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/core/observer_frame.hpp>
#include <zorv/core/verify.hpp>
#include <zorv/platform/log.hpp>

#include <cstdlib>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

constexpr std::string_view kOwnerControlTarget = "zorv_acp";

// Accepts both letter cases. Empty text passes, so callers check the length first.
bool owner_control_is_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Null when the command is not an object or lacks the member.
const json::value* owner_control_member(const json::value& command, std::string_view name) {
    const auto* object = command.if_object();
    return object ? object->if_contains(name) : nullptr;
}

}  // namespace

// Accepts four spellings and turns each into the 36-character hyphenated form before parsing.
// Thirty-two bare hex digits are split 8-4-4-4-12, e.g. 0123456789abcdef0123456789abcdef becomes
// 01234567-89ab-cdef-0123-456789abcdef. The other accepted forms are 38 characters in braces, 45
// characters starting with "urn:uuid:", and 36 characters taken as they stand. Any other length is
// refused, and the inner text of the last three forms is checked only by Uuid::parse.
std::optional<platform::Uuid> parse_control_uuid(std::string_view text) {
    std::string hyphenated;
    if (text.size() == 32 && owner_control_is_hex(text)) {
        hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                     std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                     std::string(text.substr(20));
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        hyphenated = std::string(text.substr(1, 36));
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        hyphenated = std::string(text.substr(9));
    } else if (text.size() == 36) {
        hyphenated = std::string(text);
    } else {
        return std::nullopt;
    }
    auto id = platform::Uuid::parse(hyphenated);
    if (!id) return std::nullopt;
    return *id;
}

// channelId must be a UUID string in any spelling parse_control_uuid takes. A missing or null
// threadRootEventId targets the conversation. Otherwise the root must be exactly 64 hex digits,
// lowercased so mixed-case roots name the same thread scope. Any other root value refuses the
// whole target rather than falling back to the conversation.
std::optional<SessionScope> parse_control_target(const json::value& command) {
    const auto* channel_text = owner_control_member(command, "channelId");
    if (!channel_text || !channel_text->is_string()) return std::nullopt;
    auto channel = parse_control_uuid(channel_text->get_string());
    if (!channel) return std::nullopt;
    const auto* root = owner_control_member(command, "threadRootEventId");
    if (!root || root->is_null()) return ConversationScope{*channel};
    const auto* root_text = root->if_string();
    if (!root_text || root_text->size() != 64 || !owner_control_is_hex(*root_text)) return std::nullopt;
    std::string lower(root_text->begin(), root_text->end());
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return ThreadScope{*channel, std::move(lower)};
}

// Nothing is emitted without an observer, and the result's context carries only the channel.
void emit_compact_session_result(const std::optional<ObserverFeed>& observer, const platform::Uuid& channel,
                                 const std::optional<std::string>& request_id,
                                 const std::optional<std::string>& thread_root, std::string_view status) {
    if (!observer) return;
    ObserverContext context;
    context.channel_id = channel.to_string();
    observer_emit(*observer, "control_result", std::nullopt, context,
                  compact_session_result(status, request_id, thread_root));
}

// Each published event is turned back into a JSON value through its text form, and a missing error
// becomes an explicit null. Members are set in ascending byte order of their names.
void emit_announcements_result(const std::optional<ObserverFeed>& observer, const std::string& request_id,
                               std::string_view status, const std::vector<nostr::Event>& events,
                               std::optional<std::string> error) {
    if (!observer) return;
    json::array published;
    for (const auto& event : events) published.push_back(*json::parse(nostr::to_json(event)));
    json::object payload;
    payload["error"] = error ? json::value(*error) : json::value(nullptr);
    payload["events"] = std::move(published);
    payload["requestId"] = request_id;
    payload["status"] = json::string(status);
    payload["type"] = "publish_project_owner_announcements";
    observer_emit(*observer, "control_result", std::nullopt, ObserverContext{}, std::move(payload));
}

// Checks the payload, then requires a request id in any UUID spelling and one or two
// announcements. Failures only log, with no result emitted. Signing and reporting are handed to
// publish_announcements_task as closures.
void handle_publish_project_owner_announcements(const json::value& command, const nostr::SecretKey& keys,
                                                const std::optional<ObserverFeed>& observer, RelayCommandSender relay,
                                                platform::Executor executor, platform::Clock& clock) {
    auto control = read_project_owner_announcement_control(command);
    if (!control) {
        ZORV_WARN(kOwnerControlTarget, "project announcement control frame has an invalid payload");
        return;
    }
    const std::size_t count = control->announcements.size();
    if (!parse_control_uuid(control->request_id) || count < 1 || count > 2) {
        ZORV_WARN(kOwnerControlTarget, "project announcement control frame has invalid request metadata");
        return;
    }
    // Signs every template with the one timestamp the task passes in. The first failure aborts the
    // whole set with that error's message, so no partial set is returned.
    AnnouncementSigner sign = [templates = std::move(control->announcements),
                               keys](std::int64_t now) -> std::expected<std::vector<nostr::Event>, std::string> {
        std::vector<nostr::Event> events;
        for (const auto& one : templates) {
            auto event = sign_project_announcement(one, now, keys);
            if (!event) return std::unexpected(event.error().message);
            events.push_back(std::move(*event));
        }
        return events;
    };
    // The observer is captured by copy, so the emitter stays usable after this call returns.
    AnnouncementResultEmitter emit = [observer](const std::string& request_id, std::string_view status,
                                                const std::vector<nostr::Event>& events,
                                                std::optional<std::string> error) {
        emit_announcements_result(observer, request_id, status, events, std::move(error));
    };
    // Nobody waits for the publisher: the handle is dropped and the task runs to its one result.
    (void)platform::spawn(std::move(executor), publish_announcements_task(std::move(control->request_id),
                                                                          std::move(relay), std::move(sign),
                                                                          std::move(emit), clock));
}

// Drops the frame at the first failed check, in this order: a strict signature check, then the
// sender's hex key matching the owner as exact text. Next, created_at must be within
// kControlFreshnessSeconds of now in either direction, and then the frame must decrypt. Only after
// that is the type read and the command routed. A missing, non-string or unknown type is only
// logged at debug level.
void observer_control_intake(const nostr::SecretKey& keys, nostr::Event event, DispatchState& dispatch,
                             EventQueue& queue, std::shared_ptr<const HarnessRuntime> pool_config,
                             const std::optional<ObserverFeed>& observer, const std::string& owner,
                             RelayCommandSender relay) {
    if (auto verified = core::verify_event_strict(event); !verified) {
        ZORV_WARN(kOwnerControlTarget, "observer control frame failed signature verification",
                  {"error", core::to_string(verified.error())});
        return;
    }
    const std::string sender = event.pubkey.to_hex();
    if (sender != owner) {
        ZORV_WARN(kOwnerControlTarget, "observer control frame from non-owner — dropping", {"sender", sender},
                  {"expected", owner});
        return;
    }
    const std::int64_t now = platform::unix_seconds(queue.clock());
    // Compared in 128 bits: a peer's created_at may sit at either end of the 64-bit range.
    const __int128 skew = static_cast<__int128>(event.created_at) - static_cast<__int128>(now);
    // Both bounds are inclusive: a skew of exactly kControlFreshnessSeconds passes, and one second
    // more is dropped.
    if (skew > kControlFreshnessSeconds || skew < -kControlFreshnessSeconds) {
        ZORV_WARN(kOwnerControlTarget, "observer control frame outside freshness window — dropping",
                  {"event_ts", event.created_at}, {"now", now});
        return;
    }
    auto command = core::open_frame(keys, event);
    if (!command) {
        ZORV_WARN(kOwnerControlTarget, "failed to decrypt observer control frame: " + core::to_string(command.error()));
        return;
    }
    const auto* type_value = owner_control_member(*command, "type");
    const auto* type = type_value ? type_value->if_string() : nullptr;
    if (type && *type == "cancel_turn") {
        handle_cancel_turn(*command, dispatch, observer);
    } else if (type && *type == "switch_model") {
        handle_switch_model(*command, dispatch, observer);
    } else if (type && *type == "compact_session") {
        handle_compact_session(*command, dispatch, queue, std::move(pool_config), observer);
    } else if (type && *type == "query_context_usage") {
        handle_query_context_usage(*command, dispatch, queue, observer);
    } else if (type && *type == "publish_project_owner_announcements") {
        // The announcement task runs on the turn tasks' executor and uses the queue's clock.
        handle_publish_project_owner_announcements(*command, keys, observer, std::move(relay),
                                                   dispatch.turn_tasks->executor(), queue.clock());
    } else {
        ZORV_DEBUG(kOwnerControlTarget, "ignoring unknown observer control frame", {"payload", json::write_compact(*command)});
    }
}

}  // namespace zorv::acp
