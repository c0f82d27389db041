/*
 * Builds unsigned event templates for channel messages, reactions and deletions. A channel
 * message's tags come in a fixed order: the h tag for the channel, thread e tags, p mentions, the
 * broadcast flag, caller-given extra tags, and last the well-formed emoji tags. Size limits are
 * checked before any tag is made, and every tag passes through make_tag, which refuses an empty
 * tag.
 */
#include <zorv/core/events.hpp>

#include <unordered_set>

#include <zorv/platform/unicode.hpp>

#include "text.hpp"

namespace zorv::core {

std::string format_event_build_error(const EventBuildError& error) {
    switch (error.kind) {
        case EventBuildError::Kind::ContentTooLarge:
            return "content exceeds maximum size of " + std::to_string(error.max) + " bytes (got " +
                   std::to_string(error.got) + ")";
        case EventBuildError::Kind::InvalidTag: return "invalid tag: " + error.text;
        case EventBuildError::Kind::EmojiTooLong: return "emoji exceeds maximum length of 64 characters";
        case EventBuildError::Kind::TooManyMentions: return "too many mentions (max 50)";
        case EventBuildError::Kind::InvalidInput: return "invalid input: " + error.text;
    }
    return {};
}

BuildResult<Tag> make_tag(std::vector<std::string> texts) {
    if (texts.empty()) return std::unexpected(EventBuildError{EventBuildError::Kind::InvalidTag, 0, 0, "Empty tag"});
    return texts;
}

namespace {

// Every tag the builders create goes through make_tag; their literal tags are never empty.
void append(Tags& tags, std::vector<std::string> texts) { tags.push_back(*make_tag(std::move(texts))); }

}  // namespace

// A direct reply to the root gets only the reply marker; otherwise a root tag comes first. The
// relay field of each tag is left empty.
BuildResult<void> add_thread_tags(Tags& tags, const ThreadIds& thread) {
    std::string root = thread.root.to_hex();
    std::string parent = thread.parent.to_hex();
    if (root != parent) append(tags, {"e", std::move(root), "", "root"});
    append(tags, {"e", std::move(parent), "", "reply"});
    return {};
}

BuildResult<void> add_mention_tags(Tags& tags, const std::vector<std::string>& mentions) {
    // The limit counts the list as given, before duplicates are removed, so 51 entries that
    // collapse to one key are still refused.
    if (mentions.size() > kMaxMentions) {
        return std::unexpected(EventBuildError{EventBuildError::Kind::TooManyMentions});
    }
    std::unordered_set<std::string> seen;
    for (const auto& mention : mentions) {
        // Keys are lower-cased before the duplicate check, so one key written in two letter cases
        // gives a single p tag, placed where it first appeared.
        std::string lower = platform::unicode::ascii_lower(mention);
        if (!seen.insert(lower).second) continue;
        append(tags, {"p", std::move(lower)});
    }
    return {};
}

// Stops at the first empty tag, and the tags already pushed stay in tags.
BuildResult<void> add_extra_tags(Tags& tags, const std::vector<std::vector<std::string>>& extra_tags) {
    for (const auto& extra : extra_tags) {
        auto tag = make_tag(extra);
        if (!tag) return std::unexpected(std::move(tag.error()));
        tags.push_back(std::move(*tag));
    }
    return {};
}

BuildResult<EventTemplate> build_channel_message(const platform::Uuid& channel, std::string content,
                                                 const std::optional<ThreadIds>& thread,
                                                 const std::vector<std::string>& mentions, bool broadcast,
                                                 const std::vector<std::vector<std::string>>& extra_tags,
                                                 const std::vector<std::vector<std::string>>& emoji_tags) {
    // The limit is in bytes, not code points.
    if (content.size() > kMaxContentBytes) {
        return std::unexpected(EventBuildError{EventBuildError::Kind::ContentTooLarge, kMaxContentBytes, content.size()});
    }
    Tags tags;
    append(tags, {"h", channel.to_string()});
    if (thread) {
        if (auto r = add_thread_tags(tags, *thread); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = add_mention_tags(tags, mentions); !r) return std::unexpected(std::move(r.error()));
    if (broadcast) append(tags, {"broadcast", "1"});
    if (auto r = add_extra_tags(tags, extra_tags); !r) return std::unexpected(std::move(r.error()));
    for (const auto& emoji : emoji_tags) {
        // Emoji tags of any other shape are dropped without an error.
        if (emoji.size() == 3 && emoji[0] == "emoji") append(tags, emoji);
    }
    return EventTemplate{kKindChannelMessage, std::move(content), std::move(tags), true};
}

BuildResult<EventTemplate> build_reaction_event(const EventId& target, std::string emoji) {
    // The emoji limit counts code points, not bytes.
    if (platform::unicode::count_code_points(emoji) > kMaxEmojiChars) {
        return std::unexpected(EventBuildError{EventBuildError::Kind::EmojiTooLong});
    }
    Tags tags;
    append(tags, {"e", target.to_hex()});
    return EventTemplate{kKindReaction, std::move(emoji), std::move(tags), false};
}

BuildResult<EventTemplate> build_deletion_event(const EventId& target) {
    Tags tags;
    append(tags, {"e", target.to_hex()});
    return EventTemplate{kKindDeletion, {}, std::move(tags), false};
}

}  // namespace zorv::core
