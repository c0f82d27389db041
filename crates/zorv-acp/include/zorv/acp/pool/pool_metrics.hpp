// The per-turn usage report to the owner, as the turn and its side prompts call it. The publisher
// behind it is replaceable; the default one publishes nothing. The one that posts the owner's usage
// frame is `relay_turn_metrics` (context/turn_metrics.hpp), which start-up sets on the runtime.
#pragma once

#include <zorv/acp/acp_client/acp_usage.hpp>
#include <zorv/core/usage_frame.hpp>

#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorv::acp {

struct HarnessRuntime;

class TurnMetricsPublisher {
public:
    virtual ~TurnMetricsPublisher() = default;
    // Never fails to its caller; gives up within its own time limit.
    virtual boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample> sample,
                                                              std::string session_id, std::string turn_id,
                                                              std::optional<platform::Uuid> channel,
                                                              core::TurnStopReason stop_reason) = 0;
};
// Publishes nothing until start-up sets the real one, `relay_turn_metrics` (context/turn_metrics.hpp).
std::shared_ptr<TurnMetricsPublisher> no_turn_metrics();

// Through the runtime's publisher.
boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample> sample, const HarnessRuntime& runtime,
                                                  std::string session_id, std::string turn_id,
                                                  std::optional<platform::Uuid> channel,
                                                  core::TurnStopReason stop_reason);

}  // namespace zorv::acp
