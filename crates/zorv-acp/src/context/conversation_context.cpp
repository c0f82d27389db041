// The conversation context fetch: the three kinds of window, their retry, the thread's reply count
// and the history budget.
#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <algorithm>
#include <limits>

namespace zorv::acp {

namespace json = platform::json;
namespace pf = platform;

namespace {

// Upper bound used by the saturating helpers below.
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();

// Doubles without wrapping: 10 gives 20, while any value above half the maximum, such as
// 3,000,000,000, gives the u32 maximum. plus_one likewise stops at the maximum instead of wrapping
// to 0.
std::uint32_t doubled(std::uint32_t n) { return n > kU32Max / 2 ? kU32Max : 2 * n; }
std::uint32_t plus_one(std::uint32_t n) { return n == kU32Max ? n : n + 1; }

// The context message kinds as a JSON array, for the filters that are sent as raw JSON objects
// rather than as RelayFilter.
json::array message_kinds() {
    json::array a;
    for (auto k : kContextMessageKinds) a.emplace_back(k);
    return a;
}
// A one-element string array, the form the "#e", "#h", "ids" and "authors" filter values take
// here.
json::array one_text(std::string_view s) {
    json::array a;
    a.emplace_back(json::string(s));
    return a;
}

// Accepts exactly 64 characters of 0-9, a-f or A-F, so a malformed root is rejected with its own
// warning before EventId::from_hex is tried.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// True only for an object whose "kind" is a non-negative int64 or any uint64 found in
// kContextMessageKinds. A missing, negative or non-numeric kind, or a non-object element, gives
// false.
bool is_message_kind(const json::value& element) {
    const auto* o = element.if_object();
    const auto* kind = o ? o->if_contains("kind") : nullptr;
    if (!kind) return false;
    std::optional<std::uint64_t> n;
    if (const auto* i = kind->if_int64(); i && *i >= 0) n = static_cast<std::uint64_t>(*i);
    if (const auto* u = kind->if_uint64()) n = *u;
    return n && std::ranges::find(kContextMessageKinds, *n) != std::end(kContextMessageKinds);
}

// The replies of the root, as the count query and the reply filter name them.
json::object thread_replies_filter(const std::string& root, const std::string& channel, std::uint32_t limit) {
    json::object b;
    b["kinds"] = message_kinds();
    b["#e"] = one_text(root);
    b["#h"] = one_text(channel);
    // Keys go in as kinds, #e, #h, limit; the third thread filter relies on this order when it
    // re-adds limit after authors.
    b["limit"] = limit;
    return b;
}

// Does nothing when the mode has no token budget. root_aside tells the selector that a thread's
// root is among the events. truncated is OR-ed, so a cut made earlier by the parser is not lost
// when the budget keeps everything.
void apply_history_budget(ConversationContext& context, std::uint32_t configured_limit, ContextHistoryMode mode) {
    const auto budget = token_budget(mode);
    if (!budget) return;
    const bool root_aside = context.kind == ContextKind::Thread && context.root_included;
    auto kept = select_history_by_budget(configured_limit, *budget, std::move(context.events), root_aside,
                                         [](const ContextEvent& e) -> std::string_view { return e.content; });
    context.events = std::move(kept.messages);
    context.truncated = context.truncated || kept.truncated;
}

// Sends a count-only query (limit 0) for replies to the root in this channel. On timeout, failure
// or an unreadable count, context.total is left as it was.
boost::asio::awaitable<void> count_thread_replies(const RelayHttpClient& client, const std::string& root,
                                                  const std::string& channel_text, ConversationContext& context) {
    RelayFilter d;
    d.kinds = std::vector<std::uint32_t>(std::begin(kContextMessageKinds), std::end(kContextMessageKinds));
    d.tags['e'] = {root};
    d.tags['h'] = {channel_text};
    d.limit = 0;
    std::vector<RelayFilter> filters{std::move(d)};
    auto timed = co_await pf::with_timeout(*client.clock, kContextCountLimit, relay_count(client, std::move(filters)));
    if (!timed) {
        ZORV_DEBUG(kPoolTarget, "thread context count timed out; using sentinel minimum", {"channel_id", channel_text});
        co_return;
    }
    if (!*timed) {
        ZORV_DEBUG(kPoolTarget, "thread context count failed; using sentinel minimum: " + relay_error_display(timed->error()),
                   {"channel_id", channel_text});
        co_return;
    }
    const auto n = read_reply_count(**timed);
    if (!n) co_return;
    // The root is added to the reply count when it is in the context, unless that would overflow.
    // For example, 57 replies with the root included give 58. std::max keeps an existing total of
    // 60 from shrinking to 58.
    const std::uint64_t known = context.root_included && *n < std::numeric_limits<std::uint64_t>::max() ? *n + 1 : *n;
    context.total = std::max(context.total, known);
}

}  // namespace

// Reads "count" as a non-negative int64 or a uint64. A negative, missing or non-numeric count, or
// a non-object reply, gives nullopt.
std::optional<std::uint64_t> read_reply_count(const json::value& reply) {
    const auto* o = reply.if_object();
    const auto* count = o ? o->if_contains("count") : nullptr;
    if (!count) return std::nullopt;
    if (const auto* i = count->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    if (const auto* u = count->if_uint64()) return *u;
    return std::nullopt;
}

// nullopt on a timeout or relay error tells the caller to retry. Otherwise the events are parsed
// and sorted within the window.
boost::asio::awaitable<std::optional<ConversationContext>> fetch_dm_context(RelayHttpClient client, RelayFilter filter,
                                                                            std::uint32_t window,
                                                                            std::string channel_text) {
    std::vector<RelayFilter> filters{std::move(filter)};
    auto timed = co_await pf::with_timeout(*client.clock, kContextQueryLimit, relay_query(client, std::move(filters)));
    if (!timed) {
        ZORV_WARN(kPoolTarget, "DM context fetch timed out \u2014 will retry", {"channel_id", channel_text});
        co_return std::nullopt;
    }
    if (!*timed) {
        ZORV_WARN(kPoolTarget, "DM context fetch failed: " + relay_error_display(timed->error()) + " \u2014 will retry",
                  {"channel_id", channel_text});
        co_return std::nullopt;
    }
    co_return parse_sorted_events(**timed, window);
}

// Only a timeout, a relay error or a non-array reply set Outcome::Failed, which is the one outcome
// the caller retries. An empty or unparsable message list returns out with its default outcome and
// no context.
boost::asio::awaitable<MainTimelineAttempt> fetch_main_timeline_context(RelayHttpClient client, json::object filter,
                                                                        ContextParserArgs args,
                                                                        std::string channel_text) {
    using Outcome = MainTimelineAttempt::Outcome;
    std::vector<json::object> filters{std::move(filter)};
    auto timed =
        co_await pf::with_timeout(*client.clock, kContextQueryLimit, relay_query_json(client, std::move(filters)));
    MainTimelineAttempt out;
    if (!timed) {
        ZORV_WARN(kPoolTarget, "main timeline context fetch timed out \u2014 will retry", {"channel_id", channel_text});
        out.outcome = Outcome::Failed;
        co_return out;
    }
    if (!*timed) {
        ZORV_WARN(kPoolTarget,
                  "main timeline context fetch failed: " + relay_error_display(timed->error()) + " \u2014 will retry",
                  {"channel_id", channel_text});
        out.outcome = Outcome::Failed;
        co_return out;
    }
    const auto* elements = (*timed)->if_array();
    if (!elements) {
        out.outcome = Outcome::Failed;
        co_return out;
    }
    json::array messages;
    // Elements that are not message kinds are dropped before parsing. The empty root string marks
    // a timeline with no thread root.
    for (const auto& e : *elements)
        if (is_message_kind(e)) messages.push_back(e);
    if (messages.empty()) co_return out;
    auto parsed = parse_context_events(json::value(std::move(messages)), "", args.first_window, args.bot, args.widen,
                                       args.second_window, args.known_ids);
    if (!parsed.context) co_return out;
    auto& context = *parsed.context;
    context.kind = ContextKind::History;
    // The relay was asked for one more than the window, so truncation means at least window + 1
    // messages exist. With a window of 40 the total becomes at least 41.
    if (context.truncated) context.total = std::max<std::uint64_t>(context.total, std::uint64_t{args.second_window} + 1);
    out.outcome = Outcome::Context;
    out.context = std::move(context);
    co_return out;
}

// Sends all the thread filters in one query and retries on nullopt from the caller's side. A reply
// the parser cannot turn into a context also gives nullopt, and so also leads the caller to retry.
boost::asio::awaitable<std::optional<ParsedContextEvents>> fetch_thread_context(RelayHttpClient client,
                                                                                std::vector<json::object> filters,
                                                                                ContextParserArgs args,
                                                                                std::string channel_text) {
    auto timed =
        co_await pf::with_timeout(*client.clock, kContextQueryLimit, relay_query_json(client, std::move(filters)));
    if (!timed) {
        ZORV_WARN(kPoolTarget, "thread context fetch timed out \u2014 will retry", {"channel_id", channel_text},
                  {"root", args.root});
        co_return std::nullopt;
    }
    if (!*timed) {
        ZORV_WARN(kPoolTarget, "thread context fetch failed: " + relay_error_display(timed->error()) + " \u2014 will retry",
                  {"channel_id", channel_text}, {"root", args.root});
        co_return std::nullopt;
    }
    auto parsed = parse_context_events(**timed, args.root, args.first_window, args.bot, args.widen, args.second_window,
                                       args.known_ids);
    if (!parsed.context) co_return std::nullopt;
    parsed.context->kind = ContextKind::Thread;
    co_return parsed;
}

boost::asio::awaitable<std::optional<ConversationContext>> fetch_conversation_context(RelayHttpClient client,
                                                                                      ContextFetchRequest request) {
    // A zero limit means context is turned off, so nothing is fetched.
    if (request.message_limit == 0) co_return std::nullopt;
    std::uint32_t limit = request.message_limit;
    ContextHistoryMode mode = request.mode;
    // Budgeted history applies only to thread and main targets. Any other target is forced to
    // Recent. In budget mode, a limit at or below kBudgetWindowFloor is raised to the floor, so a
    // small configured limit still fetches a floor-sized window for the budget to cut.
    const bool windowed_target =
        request.target.kind == ContextTarget::Kind::Thread || request.target.kind == ContextTarget::Kind::Main;
    if (mode != ContextHistoryMode::Recent && windowed_target) {
        if (limit < kBudgetWindowFloor + 1) limit = kBudgetWindowFloor;
    } else {
        mode = ContextHistoryMode::Recent;
    }
    const std::string channel_text = request.channel.to_string();

    std::optional<ConversationContext> context;
    switch (request.target.kind) {
        case ContextTarget::Kind::None: co_return std::nullopt;
        case ContextTarget::Kind::Dm: {
            RelayFilter filter;
            filter.kinds = std::vector<std::uint32_t>(std::begin(kContextMessageKinds), std::end(kContextMessageKinds));
            filter.tags['h'] = {channel_text};
            filter.limit = limit;
            context = co_await fetch_dm_context(client, filter, limit, channel_text);
            if (!context) {
                // One retry after a fixed pause. A second failure returns nullopt.
                co_await pf::sleep_for(*client.clock, kContextRetryPause);
                context = co_await fetch_dm_context(client, filter, limit, channel_text);
            }
            // A direct-message window is never cut to a budget.
            co_return context;
        }
        case ContextTarget::Kind::Main: {
            // The window is the limit, doubled when widening, and never more than kMainWindowCap.
            // The filter asks for window + 1 so the parser can tell that more messages exist.
            const std::uint32_t window = std::min(request.widen ? doubled(limit) : limit, kMainWindowCap);
            // Key order fixed: some relays cache by the filter's text.
            json::object filter;
            filter["#h"] = one_text(channel_text);
            filter["kinds"] = message_kinds();
            // This is the filter that the cache-by-text comment above refers to, so keep the
            // insertion order.
            filter["limit"] = window + 1;
            filter["top_level"] = true;
            const ContextParserArgs args{"", limit, window, request.bot, request.widen, request.known_ids};
            auto attempt = co_await fetch_main_timeline_context(client, filter, args, channel_text);
            if (attempt.outcome == MainTimelineAttempt::Outcome::Failed) {
                co_await pf::sleep_for(*client.clock, kContextRetryPause);
                attempt = co_await fetch_main_timeline_context(client, filter, args, channel_text);
            }
            context = std::move(attempt.context);
            break;
        }
        case ContextTarget::Kind::Thread: {
            const std::string& given = request.target.root;
            if (!is_hex64(given)) {
                ZORV_WARN(kPoolTarget, "invalid root_event_id (expected 64 hex chars) \u2014 skipping thread context fetch",
                          {"channel_id", channel_text});
                co_return std::nullopt;
            }
            // from_hex can still reject the string after the character check. The root is then
            // re-encoded from the parsed ID, so all three filters use the same text.
            const auto id = platform::nostr::EventId::from_hex(given);
            if (!id) co_return std::nullopt;
            const std::string root = id->to_hex();
            const std::uint32_t replies = request.widen ? doubled(limit) : limit;
            // Filter a fetches the root event itself by its ID.
            json::object a;
            a["ids"] = one_text(root);
            // Filter b asks for one more reply than the window, so the parser can report that the
            // thread runs over it.
            json::object b = thread_replies_filter(root, channel_text, plus_one(replies));
            // Filter c is the bot's own latest reply in the thread. Erasing and re-adding limit
            // after authors keeps limit as the last key.
            json::object c = thread_replies_filter(root, channel_text, 1);
            c.erase("limit");
            c["authors"] = one_text(request.bot.to_hex());
            c["limit"] = 1;
            // The filters are held by value so that the retry sends exactly the same query.
            const std::vector<json::object> filters{a, b, c};
            const ContextParserArgs args{root, limit, replies, request.bot, request.widen, request.known_ids};
            auto parsed = co_await fetch_thread_context(client, filters, args, channel_text);
            if (!parsed) {
                co_await pf::sleep_for(*client.clock, kContextRetryPause);
                parsed = co_await fetch_thread_context(client, filters, args, channel_text);
            }
            if (!parsed) co_return std::nullopt;
            context = std::move(parsed->context);
            // The reply count is fetched only when the parsed replies ran past the window, to give
            // a real total in place of the minimum.
            if (parsed->over_window) co_await count_thread_replies(client, root, channel_text, *context);
            break;
        }
    }
    // The budget uses the configured message_limit, not the limit that may have been raised to the
    // floor. DM contexts returned earlier and are never budgeted.
    if (context && mode != ContextHistoryMode::Recent) apply_history_budget(*context, request.message_limit, mode);
    co_return context;
}

// Copies the relay client, the limit and the bot's public key into the request. Returns nullopt
// when the limit is zero or no relay API is configured.
boost::asio::awaitable<std::optional<ConversationContext>> context_fetch_branch(const HarnessRuntime& runtime,
                                                                                platform::Uuid channel,
                                                                                ContextTarget target,
                                                                                ContextHistoryMode mode, bool widen,
                                                                                IdSet known_ids) {
    // Everything is taken from the runtime before the first wait.
    if (runtime.context_message_limit == 0 || !runtime.relay_api) co_return std::nullopt;
    RelayHttpClient client = *runtime.relay_api;
    ContextFetchRequest request{channel,
                                std::move(target),
                                runtime.context_message_limit,
                                mode,
                                widen,
                                std::move(known_ids),
                                client.identity.public_key()};
    co_return co_await fetch_conversation_context(std::move(client), std::move(request));
}

}  // namespace zorv::acp
