// Payloads of the owner's control results recorded on the observer feed.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <vector>

#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// {"requestId", "status", "threadRootEventId", "type": "compact_session"}, keys in ascending byte
// order, absent values as null.
platform::json::object compact_session_result(std::string_view status, const std::optional<std::string>& request_id,
                                              const std::optional<std::string>& thread_root);

// {"reading", "requestId", "status", "threadRootEventId", "type": "query_context_usage"}, the same
// way; the reading copied as given.
platform::json::object query_context_usage_result(std::string_view status, const std::optional<std::string>& request_id,
                                                  const std::optional<std::string>& thread_root,
                                                  const std::optional<platform::json::value>& reading);

// One announcement the owner asks the bot to publish under its own key; object form
// {kind, content, createdAt?, tags} or the array [kind, content, createdAt, tags].
struct ProjectOwnerAnnouncementTemplate {
    std::uint16_t kind = 0;
    std::string content;
    std::optional<std::uint64_t> created_at;
    std::vector<std::vector<std::string>> tags;
};
// {requestId, announcements} or [requestId, announcements]; the request checks (a UUID, 1 or 2
// announcements) are the caller's.
struct ProjectOwnerAnnouncementControl {
    std::string request_id;
    std::vector<ProjectOwnerAnnouncementTemplate> announcements;
};

// Unknown keys are ignored; a missing key or a value of the wrong type refuses the whole record
// (a repeated key never gets past the JSON reader).
platform::Result<ProjectOwnerAnnouncementTemplate> read_project_owner_announcement_template(const platform::json::value& v);
platform::Result<ProjectOwnerAnnouncementControl> read_project_owner_announcement_control(const platform::json::value& v);

// Checks kind, address, tags and time (at most 300 s after `now`) in that order, then signs; the
// message of the first failing check.
platform::Result<platform::nostr::Event> sign_project_announcement(const ProjectOwnerAnnouncementTemplate& announcement,
                                                                   std::int64_t now, const platform::nostr::SecretKey& keys);

}  // namespace zorv::acp
