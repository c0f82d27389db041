// Workflow attribution and task-thread markers: pure readers of the product's own tags.
#include <zorv/acp/admission/attribution.hpp>

#include <zorv/core/verify.hpp>

#include <algorithm>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

// Kind 9 is the channel message kind; only such events can be re-attributed or carry task-thread
// markers.
constexpr std::uint16_t kKindChannelMessage = 9;

// Collects pointers into event.tags in tag order; they stay valid only while the event and its
// tags are unchanged.
std::vector<const nostr::Tag*> tags_named(const nostr::Event& event, std::string_view name) {
    std::vector<const nostr::Tag*> out;
    for (const auto& tag : event.tags)
        if (!tag.empty() && tag[0] == name) out.push_back(&tag);
    return out;
}

bool has_tag(const nostr::Event& event, std::string_view name) {
    return std::ranges::any_of(event.tags, [&](const nostr::Tag& t) { return !t.empty() && t[0] == name; });
}

// A key in the NIP-01 form, written as it must be: 64 hex digits in lower case.
bool is_canonical_key(std::string_view text) {
    // Parsing and then printing back rejects any spelling that from_hex accepts but to_hex would
    // not produce, such as upper-case digits.
    auto key = nostr::PublicKey::from_hex(text);
    return key && key->to_hex() == text;
}

}  // namespace

std::vector<const nostr::Tag*> workflow_tags(const nostr::Event& event) { return tags_named(event, "zorv:workflow"); }
std::vector<const nostr::Tag*> workflow_owner_tags(const nostr::Event& event) {
    return tags_named(event, "zorv:workflow-owner");
}
std::vector<const nostr::Tag*> workflow_mention_tags(const nostr::Event& event) {
    return tags_named(event, "zorv:workflow-mention");
}

bool is_workflow_true(const nostr::Tag& tag) { return tag.size() == 2 && tag[0] == "zorv:workflow" && tag[1] == "true"; }

std::string attributed_author(const nostr::Event& event, const std::optional<std::string>& relay_key,
                              std::string_view bot_key) {
    // Every failed check returns the signer unchanged. Only a relay-signed, verified message whose
    // tags pass every rule is credited to the workflow owner.
    std::string signer = event.pubkey.to_hex();
    // The cheap checks first: only a kind 9 message signed by the relay reaches the signature.
    if (event.kind != kKindChannelMessage || !relay_key) return signer;
    auto relay = nostr::PublicKey::from_hex(*relay_key);
    if (!relay || *relay != event.pubkey) return signer;
    // An all-zero signature proves nothing about the relay.
    if (!core::verify_event_strict(event)) return signer;
    const auto flags = workflow_tags(event);
    // There must be exactly one workflow tag, and it must be ["zorv:workflow", "true"]; two such
    // tags, or one with extra items, fail.
    if (flags.size() != 1 || !is_workflow_true(*flags[0])) return signer;
    const auto owners = workflow_owner_tags(event);
    if (owners.size() != 1 || owners[0]->size() != 2 || !is_canonical_key((*owners[0])[1])) return signer;
    // The bot key is re-rendered through PublicKey so that a bot key given in upper case still
    // matches the canonical mention keys.
    auto bot = nostr::PublicKey::from_hex(bot_key);
    if (!bot) return signer;
    const std::string bot_text = bot->to_hex();
    std::vector<std::string_view> mentions;
    // Each mention must be a two-item tag with a canonical key, and no key may repeat. For
    // example, mentions [B] with B the bot and owner tag K give K; mentions [B, B] give the
    // signer.
    for (const auto* tag : workflow_mention_tags(event)) {
        if (tag->size() != 2 || !is_canonical_key((*tag)[1])) return signer;
        if (std::ranges::find(mentions, std::string_view((*tag)[1])) != mentions.end()) return signer;
        mentions.push_back((*tag)[1]);
    }
    if (std::ranges::find(mentions, std::string_view(bot_text)) == mentions.end()) return signer;
    return (*owners[0])[1];
}

std::optional<std::string_view> task_thread_marker(const nostr::Event& event, std::uint16_t kind,
                                                   std::string_view bot_key, bool thread_policy) {
    // The kind is passed separately and must be 9, the thread policy must be on, and the event
    // must be signed by bot_key in its exact hex form.
    if (kind != kKindChannelMessage || !thread_policy) return std::nullopt;
    if (event.pubkey.to_hex() != bot_key) return std::nullopt;
    // A closed-thread result wins over a kickoff when an event carries both sets of tags. A
    // kickoff needs a task tag, a ["zorv:parent", "main"] tag and an e tag.
    if (has_tag(event, "zorv:sent-from-thread") && has_tag(event, "zorv:thread-closed")) return kThreadResultMarker;
    const bool parent_main = std::ranges::any_of(event.tags, [](const nostr::Tag& t) {
        return t.size() >= 2 && t[0] == "zorv:parent" && t[1] == "main";
    });
    if (has_tag(event, "zorv:task") && parent_main && has_tag(event, "e")) return kThreadKickoffMarker;
    return std::nullopt;
}

}  // namespace zorv::acp
