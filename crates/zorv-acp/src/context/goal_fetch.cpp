// The goal tree fetch and its rate-limited warning.
#include <zorv/acp/context/goal_fetch.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace json = platform::json;

// Logs at warn at most once per channel per kQuietFor; calls inside that span log at debug. A
// debug repeat does not refresh the stored time, so the quiet span counts from the last warning.
// The mutex guards last_ for callers on different threads.
void GoalWarningTable::warn(const platform::Clock& clock, const platform::Uuid& channel, std::string_view reason) {
    const auto now = clock.now();
    const std::string message =
        std::string(reason) + "; this turn has no goal context (repeats are logged at debug for 10 minutes)";
    const std::string channel_text = channel.to_string();
    std::lock_guard lock(mutex_);
    if (auto it = last_.find(channel); it != last_.end()) {
        if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kQuietFor) {
            ZORV_DEBUG(kGoalsFetchTarget, message, {"channel", channel_text});
            return;
        }
    }
    // Once the table holds more than kMaxEntries channels, it is emptied entirely. This bounds its
    // size, at the cost that every channel's next warning logs at warn again.
    if (last_.size() > kMaxEntries) last_.clear();
    last_.insert_or_assign(channel, now);
    ZORV_WARN(kGoalsFetchTarget, message, {"channel", channel_text});
}

// One table shared by every caller in the process.
GoalWarningTable& goal_warning_table() {
    static GoalWarningTable table;
    return table;
}

void warn_no_goal_context(const platform::Clock& clock, const platform::Uuid& channel, std::string_view reason) {
    goal_warning_table().warn(clock, channel, reason);
}

// Asks for the newest goal tree event tagged with the channel, bounded by kGoalTreeFetchLimit.
// Timeouts, relay errors and unreadable heads warn through the rate-limited table. A reply with no
// usable head returns nullopt without a warning.
boost::asio::awaitable<std::optional<core::GoalTree>> fetch_goal_tree(RelayHttpClient client, platform::Uuid channel) {
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{kGoalTreeKind};
    filter.tags['h'] = {channel.to_string()};
    filter.limit = 1;
    std::vector<RelayFilter> filters{std::move(filter)};
    auto timed = co_await platform::with_timeout(*client.clock, kGoalTreeFetchLimit, relay_query(client, std::move(filters)));
    if (!timed) {
        warn_no_goal_context(*client.clock, channel, "goal tree fetch timed out after 2s");
        co_return std::nullopt;
    }
    if (!*timed) {
        warn_no_goal_context(*client.clock, channel, "goal tree query failed: " + relay_error_display(timed->error()));
        co_return std::nullopt;
    }
    auto tree = goal_tree_head(**timed);
    if (!tree) {
        warn_no_goal_context(*client.clock, channel, "unreadable goal tree head: " + core::to_string(tree.error()));
        co_return std::nullopt;
    }
    co_return std::move(*tree);
}

// An empty or non-array reply, or a first element with no string content, means no tree rather
// than an error. Only a content string that fails to parse is an error.
std::expected<std::optional<core::GoalTree>, core::GoalTreeError> goal_tree_head(const json::value& reply) {
    const auto* events = reply.if_array();
    if (!events || events->empty()) return std::nullopt;
    const auto* head = events->front().if_object();
    const auto* content = head ? head->if_contains("content") : nullptr;
    if (!content || !content->is_string()) return std::nullopt;
    auto tree = core::parse_goal_tree(content->get_string());
    if (!tree) return std::unexpected(std::move(tree.error()));
    return std::optional<core::GoalTree>(std::move(*tree));
}

}  // namespace zorv::acp
