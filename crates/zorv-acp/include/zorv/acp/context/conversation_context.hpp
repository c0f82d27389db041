// The conversation a turn's messages belong to, fetched from the relay before the prompt is built:
// a direct-message window, the main timeline's top-level messages, or a thread's root and replies,
// each under a 3 s limit with one retry, optionally cut to a token budget. Never fails: every
// failure gives no context (or a partial one) and at most a log record.
#pragma once

#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/pool/pool_context_events.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv::acp {

struct HarnessRuntime;

// `kind` History for a direct-message or main-timeline window, Thread for a thread; for a thread
// `root_included` says the root is the first message.
using ConversationContext = ContextEvents;

// Which part of the conversation a turn reads.
struct ContextTarget {
    enum class Kind { None, Dm, Main, Thread };
    Kind kind = Kind::None;
    std::string root;  // Thread: the root event id (lower-case hex)

    static ContextTarget none() { return {}; }
    static ContextTarget dm() { return {Kind::Dm, {}}; }
    static ContextTarget main() { return {Kind::Main, {}}; }
    static ContextTarget thread(std::string root) { return {Kind::Thread, std::move(root)}; }
    friend bool operator==(const ContextTarget&, const ContextTarget&) = default;
};

inline constexpr std::uint32_t kContextMessageKinds[] = {9, 40002};
inline constexpr auto kContextQueryLimit = std::chrono::seconds(3);
inline constexpr auto kContextCountLimit = std::chrono::milliseconds(500);
inline constexpr auto kContextRetryPause = std::chrono::milliseconds(500);
// In a budget mode a thread or main-timeline window is at least this many messages...
inline constexpr std::uint32_t kBudgetWindowFloor = 499;
// ...but the main timeline never asks for more than this many (plus one).
inline constexpr std::uint32_t kMainWindowCap = 199;

struct ContextFetchRequest {
    platform::Uuid channel;
    ContextTarget target;
    std::uint32_t message_limit = 12;  // the configured window; 0 fetches nothing
    ContextHistoryMode mode = ContextHistoryMode::Recent;
    bool widen = false;  // the session already had this target's context: a doubled window
    IdSet known_ids;
    platform::nostr::PublicKey bot;
};

// The turn's branch of the join: none at once for a limit of 0 or a runtime without relay access,
// else the fetch with the runtime's client, window and key.
boost::asio::awaitable<std::optional<ConversationContext>> context_fetch_branch(const HarnessRuntime& runtime,
                                                                                platform::Uuid channel,
                                                                                ContextTarget target,
                                                                                ContextHistoryMode mode, bool widen,
                                                                                IdSet known_ids);

boost::asio::awaitable<std::optional<ConversationContext>> fetch_conversation_context(RelayHttpClient client,
                                                                                      ContextFetchRequest request);

// A count reply's non-negative integer "count"; none for any other shape.
std::optional<std::uint64_t> read_reply_count(const platform::json::value& reply);

// The single attempts the procedure is made of (one query each under its 3 s limit).
boost::asio::awaitable<std::optional<ConversationContext>> fetch_dm_context(RelayHttpClient client, RelayFilter filter,
                                                                            std::uint32_t window,
                                                                            std::string channel_text);

// The arguments of the window parser beside the reply.
struct ContextParserArgs {
    std::string root;             // empty for the main timeline
    std::uint32_t first_window;   // new messages kept
    std::uint32_t second_window;  // messages asked for, beyond which the reply was cut
    platform::nostr::PublicKey bot;
    bool widen = false;
    IdSet known_ids;
};

// Failed asks for the retry; None does not.
struct MainTimelineAttempt {
    enum class Outcome { Context, None, Failed };
    Outcome outcome = Outcome::None;
    std::optional<ConversationContext> context;
};
boost::asio::awaitable<MainTimelineAttempt> fetch_main_timeline_context(RelayHttpClient client,
                                                                        platform::json::object filter,
                                                                        ContextParserArgs args,
                                                                        std::string channel_text);

// None for any failure; with a context, whether the reply held more replies than asked for.
boost::asio::awaitable<std::optional<ParsedContextEvents>> fetch_thread_context(
    RelayHttpClient client, std::vector<platform::json::object> filters, ContextParserArgs args, std::string channel_text);

}  // namespace zorv::acp
