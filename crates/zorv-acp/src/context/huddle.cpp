// The huddle instructions fetch and the checks of its event.
#include <zorv/acp/context/huddle.hpp>

#include "relay_event.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

// Only the first element of the relay reply is considered. It is used only if it reads as an
// event, verifies, was written by `owner` with `kHuddleKind`, and carries an "h" tag naming
// `channel`. Its content, trimmed, is the result; any failed check gives nullopt.
std::optional<std::string> read_huddle_instructions(const platform::json::array& elements, const platform::Uuid& channel,
                                                    const platform::nostr::PublicKey& owner) {
    if (elements.empty()) return std::nullopt;
    auto read = context_detail::read_relay_event(elements.front());
    // Verification happens before the author and kind are trusted. An event with a wrong id, or a
    // bad nonzero signature, is dropped even when its fields match.
    if (!read || !context_detail::verify_relay_event(*read)) return std::nullopt;
    const auto& event = read->event;
    if (event.pubkey != owner || event.kind != kHuddleKind) return std::nullopt;
    const std::string channel_text = channel.to_string();
    bool tagged = false;
    // The tag needs at least two elements. Its second element must equal the channel's
    // `to_string()` text exactly. A tag `["h"]` alone, or one naming another channel, does not
    // count.
    for (const auto& tag : event.tags)
        if (!tag.empty() && tag[0] == "h" && tag.size() >= 2 && tag[1] == channel_text) {
            tagged = true;
            break;
        }
    if (!tagged) return std::nullopt;
    const auto trimmed = platform::unicode::trim(event.content);
    // Content that is empty or only white space is treated as having no instructions, the same as
    // a missing event.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Sends one filter: kind `kHuddleKind`, author `owner` in hex, an "h" tag for the channel, and
// limit 1. The query runs under `kHuddleFetchLimit`. A timeout and a relay error each log a
// warning and give nullopt. A reply that is not a JSON array gives nullopt silently.
boost::asio::awaitable<std::optional<std::string>> fetch_huddle_instructions(RelayHttpClient client,
                                                                             platform::Uuid channel,
                                                                             platform::nostr::PublicKey owner) {
    const std::string channel_text = channel.to_string();
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{kHuddleKind};
    filter.authors = std::vector<std::string>{owner.to_hex()};
    filter.tags['h'] = {channel_text};
    // One event is enough, because `read_huddle_instructions` reads only the first element.
    filter.limit = 1;
    std::vector<RelayFilter> filters{std::move(filter)};
    // The outer result is empty on timeout. The inner one holds either the reply or the relay
    // error; the two checks below test these in that order.
    auto timed = co_await platform::with_timeout(*client.clock, kHuddleFetchLimit, relay_query(client, std::move(filters)));
    if (!timed) {
        ZORV_WARN(kPoolTarget, "huddle instructions query timed out", {"channel", channel_text});
        co_return std::nullopt;
    }
    if (!*timed) {
        ZORV_WARN(kPoolTarget, "huddle instructions query failed: " + relay_error_display(timed->error()),
                  {"channel", channel_text});
        co_return std::nullopt;
    }
    const auto* elements = (*timed)->if_array();
    if (!elements) co_return std::nullopt;
    co_return read_huddle_instructions(*elements, channel, owner);
}

}  // namespace zorv::acp
