// The kind 44200 usage event: its frame, its sealing and its post.
#include <zorv/acp/context/turn_metrics.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/core/sign.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/time.hpp>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

// Copies each counter field by field. `cost` goes to `cost_usd`, and `cached_input_tokens` to
// `cache_read_tokens`.
core::TurnUsageTotals totals_of(const UsageCounters& c) {
    core::TurnUsageTotals t;
    t.input_tokens = c.input_tokens;
    t.output_tokens = c.output_tokens;
    t.total_tokens = c.total_tokens;
    t.cost_usd = c.cost;
    t.cache_read_tokens = c.cached_input_tokens;
    t.cache_write_tokens = c.cache_write_tokens;
    return t;
}

// Each call builds a usage frame, seals it for the owner, signs it as a `kTurnMetricsKind` event
// and posts it. Failures only log warnings; nothing is thrown back to the caller.
class RelayTurnMetrics final : public TurnMetricsPublisher {
public:
    explicit RelayTurnMetrics(TurnMetricsSettings settings) : settings_(std::move(settings)) {}

    boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample> sample, std::string session_id,
                                                      std::string turn_id, std::optional<platform::Uuid> channel,
                                                      core::TurnStopReason stop_reason) override {
        // With no owner or no sample, the call does nothing and logs nothing.
        if (!settings_.owner || !sample) co_return;
        const RelayHttpClient& client = settings_.client;
        platform::Clock& clock = *client.clock;
        auto frame = turn_usage_frame(*sample, settings_.harness, turn_id, channel, stop_reason, clock.wall_now());
        const nostr::SecretKey* secret = client.identity.secret_key();
        // An identity without a secret key cannot seal, so the call stops silently. The frame
        // built above is discarded.
        if (!secret) co_return;
        auto warn = [&](const std::string& message) {
            ZORV_WARN(kMetricsTarget, message, {"session_id", session_id}, {"turn_id", turn_id});
        };
        auto sealed = core::build_turn_usage_frame(*secret, *settings_.owner, frame);
        if (!sealed) {
            warn("NIP-AM: encrypt failed: " + core::format_frame_error(sealed.error()));
            co_return;
        }
        core::EventTemplate event;
        event.kind = kTurnMetricsKind;
        event.content = std::move(*sealed);
        // "p" names the owner the content is sealed for, and "agent" names this identity's own
        // key.
        event.tags = {{"p", settings_.owner->to_hex()}, {"agent", client.identity.public_key().to_hex()}};
        event.self_tagging = true;  // the tags stay exactly as written, whoever the owner is
        core::SigningEnvironment environment;
        environment.clock = &clock;
        auto signed_event = core::sign_with_identity(client.identity, std::move(event), environment);
        if (!signed_event) {
            warn("NIP-AM: sign failed: " + core::format_sign_error(signed_event.error()));
            co_return;
        }
        // The post is bounded by `kMetricsPublishLimit`. A timeout and a relay error are each
        // logged once.
        auto posted = co_await platform::with_timeout(clock, kMetricsPublishLimit,
                                                      relay_post_event(client, std::move(*signed_event)));
        if (!posted) {
            warn("NIP-AM: publish timed out");
            co_return;
        }
        if (!*posted) warn("NIP-AM: publish failed: " + relay_error_display(posted->error()));
    }

private:
    TurnMetricsSettings settings_;
};

}  // namespace

// Per-turn totals are set only when `delta_reliable` is true; cumulative totals are always set.
// `channel_id` stays unset without a channel. The timestamp is RFC 3339 with milliseconds and a
// "Z" offset, taken from `now`.
core::TurnUsageFrame turn_usage_frame(const TurnUsageSample& sample, std::string harness, std::string turn_id,
                                      const std::optional<platform::Uuid>& channel, core::TurnStopReason stop_reason,
                                      platform::Clock::wall_time_point now) {
    core::TurnUsageFrame frame;
    frame.harness = std::move(harness);
    frame.model = sample.model;
    if (channel) frame.channel_id = channel->to_string();
    frame.session_id = sample.session_id;
    frame.turn_id = std::move(turn_id);
    frame.turn_seq = sample.turn_seq;
    frame.timestamp = platform::format_rfc3339(now, platform::Rfc3339Fraction::Millis, platform::Rfc3339Offset::Z);
    if (sample.delta_reliable) frame.turn = totals_of(sample.turn);
    frame.cumulative = totals_of(sample.cumulative);
    frame.delta_reliable = sample.delta_reliable;
    frame.stop_reason = stop_reason;
    if (sample.pricing_identity)
        frame.pricing_identity = core::PricingIdentity{sample.pricing_identity->authority, sample.pricing_identity->model,
                                                       sample.pricing_identity->cache_class};
    return frame;
}

std::shared_ptr<TurnMetricsPublisher> relay_turn_metrics(TurnMetricsSettings settings) {
    return std::make_shared<RelayTurnMetrics>(std::move(settings));
}

// Without a relay API this returns `no_turn_metrics()`. Without an owner key it returns a
// publisher whose calls do nothing, because `publish_turn_metrics` stops when `owner` is unset.
std::shared_ptr<TurnMetricsPublisher> relay_turn_metrics(const HarnessRuntime& runtime) {
    if (!runtime.relay_api) return no_turn_metrics();
    TurnMetricsSettings settings{runtime.agent_program, *runtime.relay_api, std::nullopt};
    if (runtime.owner_pubkey) settings.owner = nostr::PublicKey::from_bytes(*runtime.owner_pubkey);
    return relay_turn_metrics(std::move(settings));
}

}  // namespace zorv::acp
