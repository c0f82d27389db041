// The project whose home a channel is, from the relay's project (kind 30621) and repository
// (kind 30617) announcements that name the channel: at most one, and only with a default
// repository its author owns or maintains.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

inline constexpr std::uint16_t kProjectAnnouncementKind = 30621;
inline constexpr std::uint16_t kRepoAnnouncementKind = 30617;
inline constexpr auto kProjectFetchLimit = std::chrono::seconds(3);

// {"kinds":[kind],"#zorv-channel":[channel]}
platform::json::object project_announcement_filter(std::uint16_t kind, const platform::Uuid& channel);

// Every page of the filter's events within one 3 s limit; none (logged at debug) on a time-out or
// error, which the caller retries.
boost::asio::awaitable<std::optional<std::vector<platform::json::value>>> fetch_project_home(
    RelayHttpClient client, platform::json::object filter, platform::Uuid channel);

struct ProjectAnnouncements {
    std::vector<platform::json::value> projects;  // `kind` the number 30621
    std::vector<platform::json::value> others;
};
ProjectAnnouncements partition_project_announcements(std::vector<platform::json::value> events);

// (owner key lower-cased, slug trimmed) -> maintainer texts as written, in tag order; a later
// announcement of the same pair replaces an earlier one.
using RepoMaintainers = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
RepoMaintainers collect_project_maintainers(const std::vector<platform::json::value>& repositories,
                                            std::string_view channel_text);

// The next project from `cursor` on, which it advances past the event returned (or to `end`).
using ProjectCursor = std::vector<platform::json::value>::const_iterator;
std::optional<ProjectContext> next_channel_project(ProjectCursor& cursor, ProjectCursor end, std::string_view channel_text,
                                                   const RepoMaintainers& maintainers);

// The channel's one project; none when no announcement qualifies, or when two do.
std::optional<ProjectContext> collect_projects(const std::vector<platform::json::value>& projects,
                                               const std::vector<platform::json::value>& repositories,
                                               std::string_view channel_text);

}  // namespace zorv::acp
