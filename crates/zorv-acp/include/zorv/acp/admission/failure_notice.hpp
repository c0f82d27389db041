// The notice a channel gets when the harness gives up on a batch: a reply placed where the batch's
// last message stands (for an edit, where its original stands), posted once under a time limit.
#pragma once

#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/core/sign.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kFailureNoticePostLimit = std::chrono::seconds(5);

// A signed kind 9 reply at the position: root and reply the position's root and parent (the root
// when the parent is no event id), no thread tags without a root. None after one warning when it
// cannot be built or signed.
std::optional<platform::nostr::Event> build_thread_reply_event(const core::SigningIdentity& identity,
                                                               const platform::Uuid& channel, const ThreadRef& position,
                                                               std::string text,
                                                               const std::vector<std::string>& mentions,
                                                               platform::Clock& clock = platform::system_clock());

// The body of one notice task: the route (the one found at admission, else fetched for an edit),
// the reply built and signed with the client's identity, one post within 5 s; every failure is
// one warning and the notice is lost.
boost::asio::awaitable<void> deliver_failure_notice(QueuedEvent last, platform::Uuid channel, std::string notice,
                                                    RelayHttpClient client);

}  // namespace zorv::acp
