// The canvas fetch and the checks of its event.
#include <zorv/acp/context/canvas.hpp>

#include "relay_event.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/time.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace json = platform::json;

// Builds a fixed-layout block that carries only the revision ID and the modified time, never the
// canvas content. It ends with a command the reader can run to fetch the content, using the same
// channel text that the query filtered on.
std::string render_canvas_section(std::string_view event_id, std::string_view modified, std::string_view channel_text) {
    std::string out = "<channel-canvas>\nCanvas revision (event ID): ";
    out += event_id;
    out += "\nLast modified: ";
    out += modified;
    out += "\nFetch current content with: zorv canvas get --channel ";
    out += channel_text;
    out += "\n</channel-canvas>";
    return out;
}

// Returns a section only when the first element passes every check in order: it parses, its ID and
// signature verify, its kind matches, it carries the channel's h-tag, its content is not blank and
// its created_at formats. Any failure returns nullopt, so no section is emitted.
std::optional<std::string> render_channel_canvas(const json::array& elements, std::string_view channel_text) {
    if (elements.empty()) return std::nullopt;
    const std::string channel(channel_text);
    // Only the front element is read; any later elements are ignored.
    auto read = context_detail::read_relay_event(elements.front());
    if (!read) {
        ZORV_WARN(kCanvasTarget, "canvas query returned a malformed event \u2014 emitting no section", {"channel", channel},
                  {"err", read.error()});
        return std::nullopt;
    }
    // Verification runs before the kind, the tags or the content are looked at, so none of them
    // are read from an event that failed verification.
    if (!context_detail::verify_relay_event(*read)) {
        ZORV_WARN(kCanvasTarget, "canvas event failed id/signature verification \u2014 emitting no section",
                  {"channel", channel});
        return std::nullopt;
    }
    const auto& event = read->event;
    if (event.kind != kCanvasKind) {
        ZORV_WARN(kCanvasTarget, "canvas event has unexpected kind \u2014 emitting no section", {"channel", channel},
                  {"kind", static_cast<std::uint64_t>(event.kind)});
        return std::nullopt;
    }
    // A tag matches only if it has at least two entries, its first is "h" and its second equals
    // the channel text exactly; the first match ends the search.
    bool tagged = false;
    for (const auto& tag : event.tags)
        if (tag.size() >= 2 && tag[0] == "h" && tag[1] == channel_text) {
            tagged = true;
            break;
        }
    if (!tagged) {
        ZORV_WARN(kCanvasTarget, "canvas event is missing expected h-tag \u2014 emitting no section", {"channel", channel});
        return std::nullopt;
    }
    // Content that is empty after trimming is treated as no canvas. This case logs at debug, while
    // the other rejections log at warn.
    if (platform::unicode::trim(event.content).empty()) {
        ZORV_DEBUG(kCanvasTarget, "latest canvas event has blank content \u2014 emitting no section", {"channel", channel});
        return std::nullopt;
    }
    // The reader sets wide_time when created_at did not fit in a signed 64-bit value, so this is
    // checked before created_at is used as seconds below.
    if (read->wide_time) {
        ZORV_WARN(kCanvasTarget, "canvas event created_at overflows i64 \u2014 emitting no section", {"channel", channel});
        return std::nullopt;
    }
    // Whole seconds with no fraction and a Z offset. Formatting can still fail for a value outside
    // the range the formatter accepts, which the next check handles.
    auto modified = platform::format_rfc3339(platform::UnixTime{event.created_at, 0}, platform::Rfc3339Fraction::None,
                                             platform::Rfc3339Offset::Z);
    if (!modified) {
        ZORV_WARN(kCanvasTarget, "canvas event has out-of-range created_at \u2014 emitting no section", {"channel", channel},
                  {"ts_secs", event.created_at});
        return std::nullopt;
    }
    const std::string id = event.id.to_hex();
    ZORV_INFO(kCanvasTarget, "injected channel canvas metadata section into system prompt", {"channel", channel},
              {"event_id", id});
    return render_canvas_section(id, *modified, channel_text);
}

// Asks the relay for at most one event of the canvas kind tagged with the channel's UUID text,
// bounded by kCanvasFetchLimit. A timeout, a relay error or a non-array reply each log and yield
// no section.
boost::asio::awaitable<std::optional<std::string>> fetch_channel_canvas(RelayHttpClient client, platform::Uuid channel) {
    const std::string channel_text = channel.to_string();
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{kCanvasKind};
    filter.tags['h'] = {channel_text};
    filter.limit = 1;
    std::vector<RelayFilter> filters{std::move(filter)};
    auto timed = co_await platform::with_timeout(*client.clock, kCanvasFetchLimit, relay_query(client, std::move(filters)));
    // An empty outer result means the timeout fired; the inner value is the relay query's own
    // success or error.
    if (!timed) {
        ZORV_WARN(kCanvasTarget, "canvas fetch timed out \u2014 emitting no section", {"channel", channel_text},
                  {"timeout_ms", std::uint64_t{3000}});
        co_return std::nullopt;
    }
    if (!*timed) {
        ZORV_WARN(kCanvasTarget, "canvas query failed: " + relay_error_display(timed->error()) + " \u2014 emitting no section",
                  {"channel", channel_text});
        co_return std::nullopt;
    }
    const auto* elements = (*timed)->if_array();
    if (!elements) {
        ZORV_WARN(kCanvasTarget, "canvas query response is not a JSON array \u2014 emitting no section",
                  {"channel", channel_text});
        co_return std::nullopt;
    }
    // The same channel text that built the h-tag filter is passed on, so the tag check compares
    // against the string that was queried.
    co_return render_channel_canvas(*elements, channel_text);
}

}  // namespace zorv::acp
