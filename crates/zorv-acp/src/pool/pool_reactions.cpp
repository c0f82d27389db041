// Reactions on relay events and their withdrawal, as single-id steps and the tasks built on them.
#include <zorv/acp/pool/pool_reactions.hpp>

#include <zorv/core/events.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

using Level = platform::log::Level;

// Every record of these steps names its target and emoji.
void note(Level level, const std::string& message, const std::string& event_id, const std::string& emoji) {
    ZORV_LOG_AT(level, kPoolTarget, message, {"event_id", event_id}, {"emoji", emoji});
}

// Only the clock is taken from the client, and every other environment field keeps its default.
core::SigningEnvironment signing_environment(const RelayHttpClient& client) {
    core::SigningEnvironment env;
    env.clock = client.clock;
    return env;
}

// The first element of the query reply that is the bot's reaction with `emoji`: a string
// `content` equal to it and a string `id`.
const json::string* first_matching_reaction(const json::value& reply, std::string_view emoji) {
    // A non-array reply or no match gives null; the pointer returned points into reply, so reply
    // must outlive its use.
    const auto* events = reply.if_array();
    if (!events) return nullptr;
    for (const auto& element : *events) {
        const auto* event = element.if_object();
        if (!event) continue;
        const auto* content = event->if_contains("content");
        const auto* id = event->if_contains("id");
        if (!content || !id || !content->is_string() || !id->is_string()) continue;
        if (content->get_string() == emoji) return &id->get_string();
    }
    return nullptr;
}

// Runs the operations side by side and returns once every one of them has ended.
boost::asio::awaitable<void> run_together(std::vector<boost::asio::awaitable<void>> operations) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<platform::JoinHandle<void>> running;
    running.reserve(operations.size());
    for (auto& op : operations) running.push_back(platform::spawn(executor, std::move(op)));
    // Tasks are joined in order, and each select on a single join branch waits until that task
    // ends, so the whole wait lasts as long as the slowest task.
    for (auto& task : running) co_await platform::select(task.join_branch());
}

// This is ceiling division: a partly filled last chunk still counts as one, and 0 ids give 0
// chunks.
std::size_t chunk_count(std::size_t ids) { return (ids + kReactionChunkSize - 1) / kReactionChunkSize; }

template <class PerId>
boost::asio::awaitable<void> in_chunks(const std::vector<std::string>& target_ids, PerId per_id) {
    // Chunks run one after another, and within a chunk every id's operation runs at once, so at
    // most kReactionChunkSize operations are in flight.
    for (std::size_t start = 0; start < target_ids.size(); start += kReactionChunkSize) {
        const auto end = std::min(target_ids.size(), start + kReactionChunkSize);
        std::vector<boost::asio::awaitable<void>> chunk;
        for (auto i = start; i < end; ++i) per_id(target_ids[i], chunk);
        co_await run_together(std::move(chunk));
    }
}

// Publishes the deletion of the bot's reaction `reaction_id` on `event_id` within 1 s.
boost::asio::awaitable<void> delete_reaction(RelayHttpClient client, nostr::EventId reaction_id, std::string event_id,
                                             std::string emoji) {
    auto deletion = core::build_deletion_event(reaction_id);
    if (!deletion) {
        note(Level::Warn, "reaction remove: build failed: " + core::to_string(deletion.error()), event_id, emoji);
        co_return;
    }
    auto event = core::sign_with_identity(client.identity, std::move(*deletion), signing_environment(client));
    if (!event) {
        note(Level::Warn, "reaction remove: sign failed: " + core::to_string(event.error()), event_id, emoji);
        co_return;
    }
    auto& clock = *client.clock;
    // An empty result means the timeout fired; otherwise it holds the publish result, which may
    // itself be an error.
    auto published = co_await platform::with_timeout(clock, kReactionDeleteLimit, relay_post_event(client, std::move(*event)));
    if (!published) note(Level::Debug, "reaction remove timed out", event_id, emoji);
    else if (!*published) note(Level::Debug, "reaction remove failed: " + relay_error_display(published->error()), event_id, emoji);
}

boost::asio::awaitable<void> withdraw_after_adds(RelayHttpClient client, std::vector<std::string> target_ids,
                                                 std::optional<platform::JoinHandle<void>> adds) {
    if (adds) {
        // Adds run chunk by chunk, each bounded by kReactionAddLimit, so the wait allows one limit
        // per chunk; for example, 3 chunks allow three times kReactionAddLimit.
        const auto bound = kReactionAddLimit * static_cast<long>(chunk_count(target_ids.size()));
        // Withdrawal proceeds whichever branch ends first, so a stuck add task cannot delay
        // cleanup past the bound.
        co_await platform::select(adds->join_branch(), platform::deadline_after(*client.clock, bound));
    }
    co_await remove_reactions_in_chunks(std::move(client), std::move(target_ids));
}

}  // namespace

boost::asio::awaitable<void> react_to_event(RelayHttpClient client, std::string event_id, std::string emoji) {
    // An id that is not valid hex is logged at debug level and skipped; build and sign failures
    // below are logged as warnings.
    auto target = nostr::EventId::from_hex(event_id);
    if (!target) {
        note(Level::Debug, "reaction add: invalid event ID: " + target.error().message, event_id, emoji);
        co_return;
    }
    auto reaction = core::build_reaction_event(*target, emoji);
    if (!reaction) {
        note(Level::Warn, "reaction add: build failed: " + core::to_string(reaction.error()), event_id, emoji);
        co_return;
    }
    auto event = core::sign_with_identity(client.identity, std::move(*reaction), signing_environment(client));
    if (!event) {
        note(Level::Warn, "reaction add: sign failed: " + core::to_string(event.error()), event_id, emoji);
        co_return;
    }
    auto& clock = *client.clock;
    // The relay post is bounded by kReactionAddLimit; a timeout and a relay error are both only
    // logged, and the coroutine ends normally.
    auto published = co_await platform::with_timeout(clock, kReactionAddLimit, relay_post_event(client, std::move(*event)));
    if (!published) note(Level::Debug, "reaction add timed out", event_id, emoji);
    else if (!*published) note(Level::Debug, "reaction add failed: " + relay_error_display(published->error()), event_id, emoji);
}

boost::asio::awaitable<void> withdraw_reaction(RelayHttpClient client, std::string event_id, std::string emoji) {
    std::vector<std::string> emojis;
    emojis.push_back(std::move(emoji));
    co_await withdraw_reactions(std::move(client), std::move(event_id), std::move(emojis));
}

boost::asio::awaitable<void> withdraw_reactions(RelayHttpClient client, std::string event_id,
                                                std::vector<std::string> emojis) {
    // One lookup serves every emoji: each removal takes its own first match from the same answer.
    RelayFilter filter;
    // The query asks for reaction events signed by the bot's own key that carry an e tag for this
    // event id.
    filter.authors = std::vector<std::string>{client.identity.public_key().to_hex()};
    filter.kinds = std::vector<std::uint32_t>{core::kKindReaction};
    filter.tags['e'] = {event_id};
    std::vector<RelayFilter> filters{std::move(filter)};
    auto& clock = *client.clock;
    auto reply = co_await platform::with_timeout(clock, kReactionQueryLimit, relay_query(client, std::move(filters)));
    if (!reply) {
        // Each emoji gets its own log record, so every skipped removal is visible in the log.
        for (const auto& emoji : emojis) note(Level::Debug, "reaction remove: query timed out", event_id, emoji);
        co_return;
    }
    if (!*reply) {
        const auto text = "reaction remove: query failed: " + relay_error_display(reply->error());
        for (const auto& emoji : emojis) note(Level::Debug, text, event_id, emoji);
        co_return;
    }
    std::vector<boost::asio::awaitable<void>> deletions;
    for (const auto& emoji : emojis) {
        // Emojis whose reaction is not found are logged and skipped, while the others still get
        // deleted.
        const auto* found = first_matching_reaction(**reply, emoji);
        if (!found) {
            note(Level::Debug, "reaction remove: no reaction event found", event_id, emoji);
            continue;
        }
        auto reaction_id = nostr::EventId::from_hex(*found);
        if (!reaction_id) {
            note(Level::Debug, "reaction remove: invalid reaction event ID: " + reaction_id.error().message, event_id,
                 emoji);
            continue;
        }
        // client is copied into each deletion, because the deletions run after this loop has moved
        // on.
        deletions.push_back(delete_reaction(client, *reaction_id, event_id, emoji));
    }
    // A single deletion is awaited directly, with no spawned task; several run side by side.
    if (deletions.size() == 1) co_await std::move(deletions.front());
    else if (!deletions.empty()) co_await run_together(std::move(deletions));
}

boost::asio::awaitable<void> add_reaction(RelayHttpClient client, std::string target_id) {
    co_await react_to_event(std::move(client), std::move(target_id), std::string(kQueuedEmoji));
}

boost::asio::awaitable<void> remove_reactions(RelayHttpClient client, std::vector<std::string> target_ids) {
    // Ids are withdrawn one at a time, each with its own query, unlike the chunked version, and
    // only the queued emoji is removed.
    for (auto& id : target_ids) co_await withdraw_reaction(client, std::move(id), std::string(kQueuedEmoji));
}

boost::asio::awaitable<void> add_reactions_in_chunks(RelayHttpClient client, std::vector<std::string> target_ids) {
    // The lambda takes client by reference, which holds because it runs only inside in_chunks
    // while this coroutine frame keeps client alive.
    co_await in_chunks(target_ids, [&](const std::string& id, std::vector<boost::asio::awaitable<void>>& ops) {
        ops.push_back(react_to_event(client, id, std::string(kWorkingEmoji)));
    });
}

boost::asio::awaitable<void> remove_reactions_in_chunks(RelayHttpClient client, std::vector<std::string> target_ids) {
    co_await in_chunks(target_ids, [&](const std::string& id, std::vector<boost::asio::awaitable<void>>& ops) {
        // Both the queued and the working reaction are removed, since a target may carry either
        // one.
        std::vector<std::string> both{std::string(kQueuedEmoji), std::string(kWorkingEmoji)};
        ops.push_back(withdraw_reactions(client, id, std::move(both)));
    });
}

// ---- ReactionCleanup ----

ReactionCleanup::ReactionCleanup(std::vector<std::string> target_ids, RelayHttpClient client, platform::Executor executor)
    : target_ids_(std::move(target_ids)), executor_(std::move(executor)) {
    // With no targets, client_ stays empty, so start_adds and release do nothing.
    if (!target_ids_.empty()) client_.emplace(std::move(client));
}

// The moved-from object loses its client, executor and add task, so its destructor spawns nothing.
ReactionCleanup::ReactionCleanup(ReactionCleanup&& other) noexcept
    : target_ids_(std::move(other.target_ids_)),
      client_(std::exchange(other.client_, std::nullopt)),
      executor_(std::exchange(other.executor_, std::nullopt)),
      adds_(std::exchange(other.adds_, std::nullopt)) {}

ReactionCleanup& ReactionCleanup::operator=(ReactionCleanup&& other) noexcept {
    if (this != &other) {
        // The object's current targets are released first, which spawns their withdrawal, before
        // the other's state is taken over.
        release();
        target_ids_ = std::move(other.target_ids_);
        client_ = std::exchange(other.client_, std::nullopt);
        executor_ = std::exchange(other.executor_, std::nullopt);
        adds_ = std::exchange(other.adds_, std::nullopt);
    }
    return *this;
}

// The destructor spawns the withdrawal and drops the handle, so cleanup runs on the executor after
// this object is gone.
ReactionCleanup::~ReactionCleanup() { release(); }

void ReactionCleanup::start_adds() {
    // Without a client, or after release has cleared it, no adds are started.
    if (!client_ || !executor_) return;
    // The add task is kept, so release can wait for it before withdrawing and a removal does not
    // race an add still in flight.
    hold_add_task(platform::spawn(*executor_, add_reactions_in_chunks(*client_, target_ids_)));
}

void ReactionCleanup::hold_add_task(platform::JoinHandle<void> adds) { adds_ = std::move(adds); }

// Clearing client_ makes any later release a no-op while the executor stays; an empty handle is
// returned when nothing was spawned.
platform::JoinHandle<void> ReactionCleanup::release() {
    auto client = std::exchange(client_, std::nullopt);
    auto adds = std::exchange(adds_, std::nullopt);
    if (!client || !executor_) return {};
    // target_ids_ is copied here, not moved, and the withdrawal waits for any held add task first.
    return platform::spawn(*executor_, withdraw_after_adds(std::move(*client), target_ids_, std::move(adds)));
}

}  // namespace zorv::acp
