// Turn context records from relay replies: the messages of a conversation window (de-duplicated,
// sorted, bounded, with the bot's last word and a thread's root kept), the profiles' names and the
// keys whose names a prompt needs. Replies are outside input: nothing here throws on their shape.
#pragma once

#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorv::acp {

// One message as the prompt shows it.
struct ContextEvent {
    std::string id;          // empty when the event had no string id
    std::string pubkey;      // "unknown" when the event had no string pubkey
    std::string created_at;  // RFC 3339, the text as given, the number's decimal text, or "unknown"
    std::string content;
    friend bool operator==(const ContextEvent&, const ContextEvent&) = default;
};

// History: a direct-message or main-timeline window; Thread: a thread's window, its root first
// when `root_included`.
enum class ContextKind { History, Thread };

// One conversation window; `events` is never empty (no messages is no record).
struct ContextEvents {
    ContextKind kind = ContextKind::History;
    bool root_included = false;
    bool truncated = false;
    std::uint64_t total = 0;
    std::vector<ContextEvent> events;
    friend bool operator==(const ContextEvents&, const ContextEvents&) = default;
};

struct ParsedContextEvents {
    std::optional<ContextEvents> context;
    bool over_window = false;  // the reply held more distinct messages than the window
};

using IdSet = std::unordered_set<std::string>;

// None when `content` is not a string.
std::optional<ContextEvent> context_event_from_json(const platform::json::value& value);
// The `created_at` display text of a JSON value (see ContextEvent).
std::string context_time_text(const platform::json::value* created_at);

// A direct-message window, oldest first; a reply of `limit` messages or more counts as truncated.
std::optional<ContextEvents> parse_sorted_events(const platform::json::value& reply, std::uint32_t limit);

// A main-timeline window (empty `root_id`) or a thread window.
ParsedContextEvents parse_context_events(const platform::json::value& reply, std::string_view root_id,
                                         std::uint32_t max_events, const platform::nostr::PublicKey& own_key,
                                         bool keep_known, std::uint32_t window, const IdSet& known_ids);

// Drops the messages the session already received or that the batch itself carries; a window that
// had delivered messages in it counts as truncated.
std::optional<ContextEvents> filter_known_entries(std::optional<ContextEvents> context, const IdSet& delivered_ids,
                                                  const IdSet& batch_ids);

// The keys whose profile names the prompt needs: each batch event's author and its `p` mentions,
// then the window's authors; each once (64 lower-case hex), in ascending order.
std::vector<std::string> collect_profile_pubkeys(const std::vector<BatchEntry>& batch_events,
                                                 const std::optional<ContextEvents>& context);

struct ProfileName {
    std::optional<std::string> name;
    std::optional<std::string> nip05;
    bool attested = false;  // the profile carries an owner attestation tag (not verified)
    friend bool operator==(const ProfileName&, const ProfileName&) = default;
};

// Kind 0 profile events, keyed by lower-cased public key; a later event of a key replaces an
// earlier one. None when the reply is not an array or names nobody.
std::optional<std::map<std::string, ProfileName>> parse_profile_names(const platform::json::value& reply);

}  // namespace zorv::acp
