// The prompt of one turn: what a turn gives the rendering of its batch (the prompt context), the
// texts of one event and of its channel, and `format_prompt`, which turns the batch and the context
// into the prompt's text segments.
#pragma once

#include <zorv/acp/pool/pool_context_events.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The conversation window fetched for a turn: a thread (`root_included` is "anchored") or a
// conversation (`History`).
using FetchedContext = ContextEvents;
// Shown names (`name`), `nip05` and agent marks (`attested`) by public key (64 lower-case hex).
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

// ---- one event and its channel ----

// The lines an agent reads about one event: id, channel, kind, author, time, content as received,
// tags as compact JSON, the edit note and the parsed thread position. No trailing line break.
std::string render_event(const platform::Uuid& channel_id, const std::optional<ChannelPromptInfo>& channel,
                         const BatchEntry& entry, const std::optional<ProfileDirectory>& profiles);
// `created_at` as "2025-06-01T12:00:00+00:00"; outside the years 0000 to 9999 its decimal seconds.
std::string render_event_time(std::int64_t created_at);

std::optional<ProfileName> lookup_profile(std::string_view key, const ProfileDirectory& profiles);
// The trimmed shown name, else the trimmed nip05, else none.
std::optional<std::string> profile_shown_name(std::string_view key, const std::optional<ProfileDirectory>& profiles);
// "Name (key)", or the key alone.
std::string mention_label(std::string_view key, const std::optional<ProfileDirectory>& profiles);
std::vector<std::string> mention_labels(const std::vector<std::string>& keys,
                                        const std::optional<ProfileDirectory>& profiles);

void append_room_and_description(std::string& header, const std::optional<ChannelPromptInfo>& channel);
void append_project_section(std::string& header, const std::optional<ChannelPromptInfo>& channel,
                            const platform::Uuid& channel_id);
// The text's lines trimmed and joined by blanks, cut to `limit` characters plus "…"; none when blank.
std::optional<std::string> one_line_excerpt(std::string_view text, std::size_t limit);
void append_thread_reply_instruction(std::string& header, std::string_view event_id);
void append_main_reply_instruction(std::string& header, std::string_view event_id);

// ---- the batch ----

// The prompt's segments, in order; an empty batch gives none (logged as an error).
std::vector<std::string> format_prompt(const QueueBatch& batch, const PromptContext& context);
// Parked entries first, then events: some entry lies in a thread.
bool any_event_in_thread(const QueueBatch& batch);
// Some entry has no thread root or another root than `root`.
bool any_event_outside_root(const QueueBatch& batch, std::string_view root);

}  // namespace zorv::acp
