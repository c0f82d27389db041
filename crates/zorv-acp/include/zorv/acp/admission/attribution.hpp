// Whose message an inbound event counts as (a relay-signed workflow message counts as the owner it
// names), and which of the bot's own messages open or close a task thread.
#pragma once

#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kThreadResultMarker = "thread-result";
inline constexpr std::string_view kThreadKickoffMarker = "thread-kickoff";

// The element lists of the tags named "zorv:workflow", "zorv:workflow-owner" and
// "zorv:workflow-mention", in tag order.
std::vector<const platform::nostr::Tag*> workflow_tags(const platform::nostr::Event& event);
std::vector<const platform::nostr::Tag*> workflow_owner_tags(const platform::nostr::Event& event);
std::vector<const platform::nostr::Tag*> workflow_mention_tags(const platform::nostr::Event& event);
// Exactly ["zorv:workflow", "true"].
bool is_workflow_true(const platform::nostr::Tag& tag);

// The effective author as 64 lower-case hex: the owner named by a relay-signed workflow message that
// mentions the bot and passes every check, else the signer.
std::string attributed_author(const platform::nostr::Event& event, const std::optional<std::string>& relay_key,
                              std::string_view bot_key);

// "thread-result" or "thread-kickoff" for the bot's own kind 9 task-thread messages under the thread
// session policy; none otherwise.
std::optional<std::string_view> task_thread_marker(const platform::nostr::Event& event, std::uint16_t kind,
                                                   std::string_view bot_key, bool thread_policy);

}  // namespace zorv::acp
