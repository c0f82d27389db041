// Reactions on the messages being worked on (kind 7 over the relay's HTTP API) and their
// withdrawal (kind 5): the single-id steps, the main loop's tasks, the turn's chunked tasks and
// the turn's cleanup record. Every outcome is a log record; nothing is returned or retried.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/platform/async.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kQueuedEmoji = "\U0001F440";   // the message was queued
inline constexpr std::string_view kWorkingEmoji = "\U0001F4AC";  // a turn answering it started

inline constexpr std::chrono::milliseconds kReactionAddLimit{500};
inline constexpr std::chrono::milliseconds kReactionQueryLimit{1000};
inline constexpr std::chrono::milliseconds kReactionDeleteLimit{1000};
inline constexpr std::size_t kReactionChunkSize = 10;

// Publishes one reaction with `emoji` on the event `event_id` (64 hex digits) within 500 ms.
boost::asio::awaitable<void> react_to_event(RelayHttpClient client, std::string event_id, std::string emoji);
// Finds the bot's first reaction with `emoji` on `event_id` and publishes its deletion.
boost::asio::awaitable<void> withdraw_reaction(RelayHttpClient client, std::string event_id, std::string emoji);
// The same for several emoji on one event with a single lookup; the deletions go out together.
boost::asio::awaitable<void> withdraw_reactions(RelayHttpClient client, std::string event_id,
                                                std::vector<std::string> emojis);

// The main loop's tasks: the queued-message reaction on one event, and its withdrawal from a
// purged list, one id after the other.
boost::asio::awaitable<void> add_reaction(RelayHttpClient client, std::string target_id);
boost::asio::awaitable<void> remove_reactions(RelayHttpClient client, std::vector<std::string> target_ids);

// The turn's tasks, ten ids at a time: a chunk starts only once every operation of the one before
// has ended. The add puts the working reaction on each id; the removal withdraws both the queued
// and the working reaction of each id at the same time, from one lookup per id.
boost::asio::awaitable<void> add_reactions_in_chunks(RelayHttpClient client, std::vector<std::string> target_ids);
boost::asio::awaitable<void> remove_reactions_in_chunks(RelayHttpClient client, std::vector<std::string> target_ids);

// One turn's reactions to withdraw. Released at the turn's end (or when dropped), it starts the
// withdrawal once on its executor; it first waits for the turn's own add task, at most 500 ms per
// chunk, so a turn that ends at once does not query before its reactions are stored.
class ReactionCleanup {
public:
    ReactionCleanup() = default;
    // The client is held only when there are targets; without an executor nothing is ever started.
    ReactionCleanup(std::vector<std::string> target_ids, RelayHttpClient client, platform::Executor executor);
    ReactionCleanup(ReactionCleanup&& other) noexcept;
    ReactionCleanup& operator=(ReactionCleanup&& other) noexcept;
    ReactionCleanup(const ReactionCleanup&) = delete;
    ReactionCleanup& operator=(const ReactionCleanup&) = delete;
    ~ReactionCleanup();

    const std::vector<std::string>& target_ids() const { return target_ids_; }
    bool holds_client() const { return client_.has_value(); }

    // Starts `add_reactions_in_chunks` for the targets (nothing without targets) and keeps its
    // completion for the withdrawal.
    void start_adds();
    // The completion of an add task started elsewhere.
    void hold_add_task(platform::JoinHandle<void> adds);

    // Starts the withdrawal the first time (the client is taken out); afterwards, or without a
    // client or executor, starts nothing and gives an empty handle.
    platform::JoinHandle<void> release();

private:
    std::vector<std::string> target_ids_;
    std::optional<RelayHttpClient> client_;
    std::optional<platform::Executor> executor_;
    std::optional<platform::JoinHandle<void>> adds_;
};

}  // namespace zorv::acp
