/*
 * Sends a turn's usage sample and stop reason to the runtime's TurnMetricsPublisher, or to a
 * publisher that does nothing when the runtime has none set. publish_turn_metrics picks the
 * publisher once, before awaiting, and forwards the sample, session id, turn id, channel and stop
 * reason unchanged. no_turn_metrics makes a new do-nothing publisher on each call, so callers
 * never need to check for null.
 */
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/runtime.hpp>

namespace zorv::acp {

namespace {

class NoTurnMetrics final : public TurnMetricsPublisher {
public:
    boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample>, std::string, std::string,
                                                      std::optional<platform::Uuid>, core::TurnStopReason) override {
        // Ignores every argument and finishes at once, so awaiting it costs no I/O.
        co_return;
    }
};

}  // namespace

std::shared_ptr<TurnMetricsPublisher> no_turn_metrics() { return std::make_shared<NoTurnMetrics>(); }

boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample> sample, const HarnessRuntime& runtime,
                                                  std::string session_id, std::string turn_id,
                                                  std::optional<platform::Uuid> channel,
                                                  core::TurnStopReason stop_reason) {
    // Held for the call, so a runtime replaced meanwhile cannot take the publisher away.
    const std::shared_ptr<TurnMetricsPublisher> publisher = runtime.turn_metrics ? runtime.turn_metrics : no_turn_metrics();
    co_await publisher->publish_turn_metrics(std::move(sample), std::move(session_id), std::move(turn_id), channel,
                                             stop_reason);
}

}  // namespace zorv::acp
