// Templates of the events the harness publishes itself (kinds 9, 7, 5), their content limits,
// and `EventBuildError`, the error of every event builder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

namespace zorv::core {

using Tag = platform::nostr::Tag;
using Tags = platform::nostr::Tags;
using EventId = platform::nostr::EventId;

inline constexpr std::uint16_t kKindDeletion = 5;
inline constexpr std::uint16_t kKindReaction = 7;
inline constexpr std::uint16_t kKindChannelMessage = 9;

inline constexpr std::size_t kMaxContentBytes = 65536;
inline constexpr std::size_t kMaxEmojiChars = 64;
inline constexpr std::size_t kMaxMentions = 50;

// An unsigned event before signing: no author, no time, no id.
struct EventTemplate {
    std::uint16_t kind = 0;
    std::string content;
    Tags tags;
    // Set: a `p` tag naming the signer stays in the signed event. Clear: the signer drops it.
    bool self_tagging = false;

    friend bool operator==(const EventTemplate&, const EventTemplate&) = default;
};

struct EventBuildError {
    enum class Kind { ContentTooLarge, InvalidTag, EmojiTooLong, TooManyMentions, InvalidInput };
    Kind kind;
    std::uint64_t max = 0;  // ContentTooLarge
    std::uint64_t got = 0;  // ContentTooLarge
    std::string text = {};  // InvalidTag, InvalidInput

    static EventBuildError invalid_input(std::string message) {
        return {Kind::InvalidInput, 0, 0, std::move(message)};
    }
    friend bool operator==(const EventBuildError&, const EventBuildError&) = default;
};

std::string format_event_build_error(const EventBuildError& error);
inline std::string to_string(const EventBuildError& error) { return format_event_build_error(error); }

template <class T>
using BuildResult = std::expected<T, EventBuildError>;

// A reply position to write as NIP-10 marked `e` tags.
struct ThreadIds {
    EventId root;
    EventId parent;
};

// Fails with `InvalidTag` ("Empty tag") for an empty list.
BuildResult<Tag> make_tag(std::vector<std::string> texts);

BuildResult<void> add_thread_tags(Tags& tags, const ThreadIds& thread);
BuildResult<void> add_mention_tags(Tags& tags, const std::vector<std::string>& mentions);
BuildResult<void> add_extra_tags(Tags& tags, const std::vector<std::vector<std::string>>& extra_tags);

BuildResult<EventTemplate> build_channel_message(const platform::Uuid& channel, std::string content,
                                                 const std::optional<ThreadIds>& thread,
                                                 const std::vector<std::string>& mentions, bool broadcast,
                                                 const std::vector<std::vector<std::string>>& extra_tags,
                                                 const std::vector<std::vector<std::string>>& emoji_tags);
BuildResult<EventTemplate> build_reaction_event(const EventId& target, std::string emoji);
BuildResult<EventTemplate> build_deletion_event(const EventId& target);

}  // namespace zorv::core
