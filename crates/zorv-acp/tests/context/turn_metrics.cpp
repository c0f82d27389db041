// The per-turn usage event: what the relay stores, what the owner decrypts, and the one warning of
// each failure.
#include "support/context_support.hpp"

#include <zorv/acp/context/turn_metrics.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/nostr_nip44.hpp>

namespace zorv::acp::test {
namespace {

// Tests the encrypted per-turn usage event. A publisher, built from settings or from a
// HarnessRuntime, turns a TurnUsageSample into a JSON frame, encrypts it to the owner and posts it
// to the relay as a kTurnMetricsKind event. The fixture publishes a sample, picks out the stored
// metric events, decrypts them with the owner key and reads the metrics log target. The tests pin
// the exact frame and the cases that send nothing silently. They also pin the single warning for
// an invalid frame, an oversized frame, a rejected post and a timed-out post.
const std::string kCh = kChannelA.to_string();

TurnUsageSample full_sample() {
    TurnUsageSample s;
    // Counter fields run input, output, total, cost, cache reads and cache writes; an absent
    // optional is left out of the frame.
    s.turn = UsageCounters{10, 20, 30, 0.25, 5, std::nullopt};
    s.cumulative = UsageCounters{100, 200, 300, 1.5, std::nullopt, 7};
    s.session_id = "sess-1";
    s.model = "model-x";
    s.pricing_identity = PricingIdentity{"anthropic", "claude", "c1"};
    s.turn_seq = 3;
    s.delta_reliable = true;
    return s;
}

class TurnMetrics : public ContextTest {
public:
    std::shared_ptr<TurnMetricsPublisher> publisher(RelayHttpClient c, bool with_owner = true) {
        // with_owner false leaves the owner unset, which makes publishing a silent no-op.
        TurnMetricsSettings settings{"wenlo", std::move(c), std::nullopt};
        if (with_owner) settings.owner = owner_key().public_key();
        return relay_turn_metrics(std::move(settings));
    }
    void publish(const std::shared_ptr<TurnMetricsPublisher>& p, std::optional<TurnUsageSample> sample,
                 std::optional<platform::Uuid> channel = kChannelA, std::string turn_id = "turn-1",
                 core::TurnStopReason reason = core::TurnStopReason::end_turn) {
        // Runs the publish to completion, so stored events and log records can be checked right
        // after.
        run(p->publish_turn_metrics(std::move(sample), "sess-1", std::move(turn_id), channel, reason));
    }
    std::vector<nostr::Event> stored_metrics() {
        std::vector<nostr::Event> out;
        for (auto& e : relay->stored_events())
            if (e.kind == kTurnMetricsKind) out.push_back(e);
        return out;
    }
    std::string opened(const nostr::Event& e) {
        // Decrypts with the owner's secret key and the author's public key; the dereference
        // assumes decryption succeeds.
        return *platform::nostr::nip44::decrypt(e.content, owner_key(), e.pubkey);
    }
    std::vector<platform::log::Record> warnings() { return records(kMetricsTarget); }
};

TEST_F(TurnMetrics, TheOwnerReadsTheFrame) {
    manual_relay();
    // The 250 ms advance shows up as the .250 milliseconds of the frame's timestamp.
    manual.advance(250ms);
    publish(publisher(client()), full_sample(), kChannelA, "turn-1:initial");
    auto stored = stored_metrics();
    ASSERT_EQ(stored.size(), 1u);
    const auto& event = stored[0];
    EXPECT_TRUE(event.verify());
    EXPECT_EQ(event.pubkey, bot_key().public_key());
    EXPECT_EQ(event.tags, (nostr::Tags{{"p", owner_hex()}, {"agent", bot_hex()}}));
    EXPECT_EQ(opened(event),
              R"({"harness":"wenlo","model":"model-x","channelId":")" + kCh +
                  R"(","sessionId":"sess-1","turnId":"turn-1:initial","turnSeq":3,"timestamp":"2024-01-01T00:00:00.250Z",)"
                  R"("turn":{"inputTokens":10,"outputTokens":20,"totalTokens":30,"costUsd":0.25,"cacheReadTokens":5},)"
                  R"("cumulative":{"inputTokens":100,"outputTokens":200,"totalTokens":300,"costUsd":1.5,"cacheWriteTokens":7},)"
                  R"("deltaReliable":true,"stopReason":"end_turn","pricingIdentity":{"authority":"anthropic","model":"claude","cacheClass":"c1"}})");
    EXPECT_TRUE(warnings().empty());

    // Without model, pricing identity or channel, model and channelId become null and
    // pricingIdentity is dropped; with deltaReliable false, turn is null.
    auto bare = full_sample();
    bare.delta_reliable = false;
    bare.model.reset();
    bare.pricing_identity.reset();
    publish(publisher(client()), bare, std::nullopt, "turn-2", core::TurnStopReason::unknown);
    stored = stored_metrics();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(opened(stored[1]),
              R"({"harness":"wenlo","model":null,"channelId":null,"sessionId":"sess-1","turnId":"turn-2","turnSeq":3,)"
              R"("timestamp":"2024-01-01T00:00:00.250Z","turn":null,)"
              R"("cumulative":{"inputTokens":100,"outputTokens":200,"totalTokens":300,"costUsd":1.5,"cacheWriteTokens":7},)"
              R"("deltaReliable":false,"stopReason":"unknown"})");
}

TEST_F(TurnMetrics, NothingToSendLogsNothing) {
    // Each call lacks something: a token_client, no owner, no sample, or a runtime without a relay
    // client. None of them posts or logs.
    publish(publisher(token_client()), full_sample());
    publish(publisher(client(), false), full_sample());
    publish(publisher(client()), std::nullopt);
    HarnessRuntime without_client;
    publish(relay_turn_metrics(without_client), full_sample());
    EXPECT_TRUE(requests("/events").empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(TurnMetrics, FrameErrorsAreWarnedAndNothingIsSent) {
    manual_relay();
    auto negative = full_sample();
    // Both costs are negative, yet only turn.costUsd is named, so one warning covers the first bad
    // field.
    negative.turn.cost = -1;
    negative.cumulative.cost = -2;
    publish(publisher(client()), negative);
    auto warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
    EXPECT_EQ(warned[0].message,
              "NIP-AM: encrypt failed: invalid payload field: turn.costUsd must be finite and non-negative (got -1)");
    EXPECT_EQ(warned[0].field("session_id"), "sess-1");
    EXPECT_EQ(warned[0].field("turn_id"), "turn-1");

    // A frame of 65,536 JSON bytes is refused, one of 65,535 goes out.
    auto sized = [&](std::size_t bytes) {
        // Measures the serialised frame with an empty model, then pads model so the frame is
        // exactly bytes long; for 65536, model gets 65536 minus base characters.
        auto s = full_sample();
        s.model = "";
        const auto base = core::serialize_turn_usage_frame(
                              turn_usage_frame(s, "wenlo", "turn-1", kChannelA, core::TurnStopReason::end_turn, manual.wall_now()))
                              .size();
        s.model = std::string(bytes - base, 'm');
        return s;
    };
    logs.clear();
    // One byte over the limit is refused before any post and warned once.
    publish(publisher(client()), sized(65536));
    warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "NIP-AM: encrypt failed: observer plaintext exceeds 65535 bytes (got 65536)");
    EXPECT_TRUE(requests("/events").empty());
    // At exactly 65535 bytes the frame is posted with no new warning, and its decrypted plaintext
    // has that size.
    publish(publisher(client()), sized(65535));
    EXPECT_EQ(warnings().size(), 1u);
    ASSERT_EQ(stored_metrics().size(), 1u);
    EXPECT_EQ(opened(stored_metrics()[0]).size(), 65535u);
}

TEST_F(TurnMetrics, PublishFailuresAndTheThreeSecondLimit) {
    // The first post is answered 400 and the second is held open. The held post ends after about
    // three seconds with a timeout warning, and neither post leaves a stored event.
    relay->script_http(testing::HttpMatch{"/events", kTurnMetricsKind, std::nullopt}, 1, testing::HttpScript::with_status(400));
    publish(publisher(client()), full_sample());
    relay->script_http(testing::HttpMatch{"/events", kTurnMetricsKind, std::nullopt}, 1, testing::HttpScript::held());
    const auto started = std::chrono::steady_clock::now();
    publish(publisher(client()), full_sample());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    auto warned = warnings();
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].message, "NIP-AM: publish failed: HTTP error: POST " + relay->http_url() +
                                     "/events returned HTTP 400 Bad Request");
    EXPECT_EQ(warned[1].message, "NIP-AM: publish timed out");
    EXPECT_TRUE(stored_metrics().empty());
}

// The runtime's publisher, as the turn and the compaction call it.
TEST_F(TurnMetrics, ThroughTheRuntime) {
    HarnessRuntime runtime;
    runtime.relay_api = client();
    runtime.owner_pubkey = owner_key().public_key().bytes;
    runtime.agent_program = "codex-acp";
    // The runtime's agent program becomes the frame's harness name, and the stop reason is passed
    // through.
    runtime.turn_metrics = relay_turn_metrics(runtime);
    run(publish_turn_metrics(full_sample(), runtime, "sess-1", "turn-9", kChannelA, core::TurnStopReason::cancelled));
    auto stored = stored_metrics();
    ASSERT_EQ(stored.size(), 1u);
    auto frame = *json::parse(opened(stored[0]));
    EXPECT_EQ(frame.at("harness"), "codex-acp");
    EXPECT_EQ(frame.at("turnId"), "turn-9");
    EXPECT_EQ(frame.at("stopReason"), "cancelled");
}

}  // namespace
}  // namespace zorv::acp::test
