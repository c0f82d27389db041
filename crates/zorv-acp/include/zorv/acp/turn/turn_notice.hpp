// The channel notice that a long request was paused: a thread reply to the batch's last message,
// mentioning its author, published within 5 s by a task nobody waits for.
#pragma once

#include <zorv/acp/pool/pool_turn_rules.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace zorv::acp {

inline constexpr auto kPausedNoticeLimit = std::chrono::seconds(5);

// The `TurnPausedNoticePublisher` that publishes: one warning when it fails or times out.
boost::asio::awaitable<void> publish_turn_paused_notice(RelayHttpClient client, ThreadRef thread, std::string text,
                                                        std::string mention, platform::Uuid channel);

// What `spawn_turn_paused_notice` is given by a turn that pauses.
TurnNoticeContext turn_notice_context(RelayHttpClient client, platform::Executor executor);

}  // namespace zorv::acp
