// The channel canvas as a standing section: not the canvas text but its revision (the latest
// kind 40100 event's id), its time and the command that reads it, checked before it is trusted.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::uint16_t kCanvasKind = 40100;
inline constexpr auto kCanvasFetchLimit = std::chrono::seconds(3);
inline constexpr std::string_view kCanvasTarget = "canvas::fetch";

// The wrapped section, or none (each failure logged once).
boost::asio::awaitable<std::optional<std::string>> fetch_channel_canvas(RelayHttpClient client, platform::Uuid channel);
// The checks in order on the reply's first element; logs why it gives none.
std::optional<std::string> render_channel_canvas(const platform::json::array& elements, std::string_view channel_text);
std::string render_canvas_section(std::string_view event_id, std::string_view modified, std::string_view channel_text);

}  // namespace zorv::acp
