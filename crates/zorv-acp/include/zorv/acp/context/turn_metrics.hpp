// The per-turn usage report to the owner: one kind 44200 event whose content is the usage frame
// sealed (NIP-44) from the bot to the owner, posted within 3 s. Key mode only; best effort, one
// warning per failure.
#pragma once

#include <zorv/acp/acp_client/acp_usage.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/core/usage_frame.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kMetricsTarget = "pool::metrics";
inline constexpr std::uint16_t kTurnMetricsKind = 44200;
inline constexpr auto kMetricsPublishLimit = std::chrono::seconds(3);

// The frame of one sample; `turn` only when its delta is reliable, the time with milliseconds.
core::TurnUsageFrame turn_usage_frame(const TurnUsageSample& sample, std::string harness, std::string turn_id,
                                      const std::optional<platform::Uuid>& channel, core::TurnStopReason stop_reason,
                                      platform::Clock::wall_time_point now);

struct TurnMetricsSettings {
    std::string harness;               // the agent program's base name
    RelayHttpClient client;            // its identity signs; its clock gives the time
    std::optional<platform::nostr::PublicKey> owner;
};

std::shared_ptr<TurnMetricsPublisher> relay_turn_metrics(TurnMetricsSettings settings);
// From an assembled runtime: its relay client, owner and harness name (nothing without a client).
std::shared_ptr<TurnMetricsPublisher> relay_turn_metrics(const HarnessRuntime& runtime);

}  // namespace zorv::acp
