// What a turn gives the rendering of its batch: the prompt context (standing texts, updates, the
// channel, the fetched conversation, trusted authors, profiles and the delivery flags), and
// `format_prompt`, which turns the batch and that context into the prompt's text segments.
#pragma once

#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/pool/pool_context_events.hpp>
#include <zorv/acp/pool/queue.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorv::acp {

struct ChannelProject {
    std::string name;
    std::string slug;
    std::string owner;
    std::string coordinate;
    std::optional<std::string> default_repository;
    std::optional<std::string> default_repository_owner;
    friend bool operator==(const ChannelProject&, const ChannelProject&) = default;
};

struct ChannelPromptInfo {
    std::string name;
    std::string channel_type;  // "dm" marks a direct-message channel
    std::optional<std::string> description;
    std::optional<ChannelProject> project;
    bool group_chat = false;
    friend bool operator==(const ChannelPromptInfo&, const ChannelPromptInfo&) = default;
};

// From the channel's information and the project the turn found for it.
ChannelPromptInfo channel_prompt_info(const ChannelInfo& info);

using FetchedContext = ConversationContext;
// Shown names and agent marks by public key (64 lower-case hex).
using ProfileDirectory = std::map<std::string, ProfileName>;

struct PromptContext {
    std::optional<std::string> core_memory;
    std::optional<std::string> huddle_instructions;
    std::optional<std::string> goal_context;
    std::optional<std::string> goal_update;
    std::optional<std::string> settings_update;
    std::optional<std::string> base;
    std::optional<std::string> agent_instructions;
    std::optional<std::string> team_instructions;
    std::optional<std::string> extra;
    std::optional<std::string> channel_canvas;
    std::optional<std::string> channel_roster;
    std::optional<ChannelPromptInfo> channel;
    std::optional<FetchedContext> fetched_context;
    std::optional<std::set<std::string>> trusted_authors;
    std::optional<ProfileDirectory> profiles;
    bool context_seen = false;
    bool standing_in_system_prompt = false;
    bool standing_already_delivered = false;
    friend bool operator==(const PromptContext&, const PromptContext&) = default;
};

// The prompt's segments, in order; an empty batch gives none (logged as an error). For now one
// segment per event of the batch, its content as received.
std::vector<std::string> format_prompt(const QueueBatch& batch, const PromptContext& context);

}  // namespace zorv::acp
