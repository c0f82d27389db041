// The channel's goal tree (the newest kind 40110 event) read within 2 s for the turn's goal
// context, and the warning of a fetch that gave none, at most once per channel every 10 minutes.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/core/goal_tree.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace zorv::acp {

inline constexpr std::uint16_t kGoalTreeKind = 40110;
inline constexpr auto kGoalTreeFetchLimit = std::chrono::seconds(2);
inline constexpr std::string_view kGoalsFetchTarget = "goals::fetch";

// None on a time-out, an error or an unreadable head (each warned through the table below), and,
// silently, when the channel has no tree. The event's id, author and signature are not checked.
boost::asio::awaitable<std::optional<core::GoalTree>> fetch_goal_tree(RelayHttpClient client, platform::Uuid channel);

// The tree in the `content` of the reply's first element: none for any other shape, the reader's
// error for content that is no goal tree.
std::expected<std::optional<core::GoalTree>, core::GoalTreeError> goal_tree_head(const platform::json::value& reply);

// The process-wide table of the last warning per channel; its lock is held for one look-up, one
// insert and the record.
class GoalWarningTable {
public:
    static constexpr auto kQuietFor = std::chrono::seconds(600);
    static constexpr std::size_t kMaxEntries = 1023;  // above this the table starts afresh

    void warn(const platform::Clock& clock, const platform::Uuid& channel, std::string_view reason);

private:
    std::mutex mutex_;
    std::map<platform::Uuid, platform::Clock::time_point> last_;
};
GoalWarningTable& goal_warning_table();

// Through the process-wide table.
void warn_no_goal_context(const platform::Clock& clock, const platform::Uuid& channel, std::string_view reason);

}  // namespace zorv::acp
