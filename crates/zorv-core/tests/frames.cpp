/*
 * Tests observer frames: the kind-24200 event template that carries NIP-44 v2 ciphertext,
 * `seal_frame`/`open_frame` for JSON values, and turn-usage frames serialized to exact JSON and
 * then sealed. `seal_frame` encrypts a JSON value from the bot to a recipient's pubkey.
 * `open_frame` decrypts with the recipient's secret and the event author's pubkey, then parses the
 * JSON. `frame_from` builds the minimal event that opening reads, and `pinned_nonce` fixes the
 * nonce so two seals can be compared byte for byte. Errors become `FrameError` texts, with an
 * empty string meaning success.
 */
#include <zorv/core/observer_frame.hpp>
#include <zorv/core/usage_frame.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace json = zorv::platform::json;

namespace {

// These are the same three hex keys used by the engram tests: the sealing bot, the owner it seals
// to, and an unrelated key.
const auto kBot = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");
const auto kFramesOwner = *nostr::SecretKey::from_hex("4f9cc8cf389a77be000d8062e245b5e4741291db749aa98c74399f0a1cad83e6");
const auto kStranger = *nostr::SecretKey::from_hex("4b8cc2b53ccbc191d6b4da12249e95f540865050da070735446685fc22790828");

// The event a payload travels in: only its author and content matter to open_frame.
nostr::Event frame_from(const nostr::SecretKey& author, std::string content) {
    // The id, signature, tags and time are left default, since opening reads only the author and
    // content.
    nostr::Event e;
    e.pubkey = author.public_key();
    e.kind = kKindObserverFrame;
    e.content = std::move(content);
    return e;
}

// Generic over any result type that converts to bool and has a `to_string`-able error.
std::string frame_error(const auto& r) { return r ? std::string() : to_string(r.error()); }

// Every call returns the same nonce, so sealing the same value twice yields identical ciphertext.
NonceSource pinned_nonce() {
    return [] { return nostr::nip44::Nonce{1, 2, 3}; };
}

}  // namespace

TEST(ObserverFrameEvent, TemplateAndRefusals) {
    const std::string bot = kBot.public_key().to_hex();
    std::string upper = kFramesOwner.public_key().to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 132 and 87472 are the shortest and longest NIP-44 v2 payload lengths, and the builder checks
    // the content only by length.
    const std::string content(132, 'A');

    // The upper-case recipient comes out lowercased in the `p` tag. Tags are ordered p, agent,
    // frame, and self-tagging is off.
    auto frame = build_observer_frame_event(upper, bot, "telemetry", content);
    ASSERT_TRUE(frame) << frame_error(frame);
    EXPECT_EQ(*frame, (EventTemplate{24200, content,
                                     {{"p", kFramesOwner.public_key().to_hex()}, {"agent", bot}, {"frame", "telemetry"}},
                                     false}));

    struct Case {
        const char* name;
        std::string recipient, agent, type;
        std::size_t content_length;
        std::string error;
    };
    // Only "telemetry" and "control" are accepted, case-sensitively. The type is checked before
    // everything else, and the recipient is checked before the agent. Key checks need exactly 64
    // hex characters, so a 63-character key or a 'g' fails.
    const std::vector<Case> cases = {
        {"control", bot, bot, "control", 132, ""},
        {"longest", bot, bot, "control", 87472, ""},
        {"capital T", bot, bot, "Telemetry", 132, "invalid input: observer frame must be telemetry or control"},
        {"type first", "x", "x", "other", 1, "invalid input: observer frame must be telemetry or control"},
        {"131 bytes", bot, bot, "telemetry", 131, "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
        {"87473 bytes", bot, bot, "telemetry", 87473, "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
        {"63 chars", bot.substr(1), bot, "telemetry", 132, "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
        {"both wrong", "x", "y", "telemetry", 132, "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
        {"agent wrong", bot, bot.substr(0, 63) + "g", "telemetry", 132, "invalid input: agent_pubkey must be a 64-character hex pubkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_error(build_observer_frame_event(c.recipient, c.agent, c.type, std::string(c.content_length, 'A'))),
                  c.error);
    }
}

// Only the named recipient can open a sealed frame.
TEST(SealFrame, OpensAtTheRecipientOnly) {
    const json::value record = {{"type", "text"}, {"n", 1}, {"s", "\u00e9\n"}};
    auto payload = seal_frame(kBot, kFramesOwner.public_key(), record);
    ASSERT_TRUE(payload) << frame_error(payload);
    EXPECT_TRUE(is_nip44_payload_length(*payload));
    EXPECT_TRUE(build_observer_frame_event(kFramesOwner.public_key().to_hex(), kBot.public_key().to_hex(), "telemetry", *payload));

    auto opened = open_frame(kFramesOwner, frame_from(kBot, *payload));
    ASSERT_TRUE(opened) << frame_error(opened);
    EXPECT_EQ(*opened, record);

    auto wrong_key = open_frame(kStranger, frame_from(kBot, *payload));
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().kind, FrameError::Kind::Nip44);
    EXPECT_TRUE(frame_error(wrong_key).starts_with("NIP-44 error: "));
    // Swapping the event author also breaks opening, because the conversation key is derived from
    // that pubkey.
    EXPECT_FALSE(open_frame(kFramesOwner, frame_from(kStranger, *payload)));

    // Without a pinned nonce, each seal draws a new one, so the ciphertexts differ.
    auto again = seal_frame(kBot, kFramesOwner.public_key(), record);
    EXPECT_NE(*again, *payload);  // fresh nonce each time
    EXPECT_EQ(*seal_frame(kBot, kFramesOwner.public_key(), record, pinned_nonce()),
              *seal_frame(kBot, kFramesOwner.public_key(), record, pinned_nonce()));
}

TEST(SealFrame, PlaintextLimit) {
    // A JSON string of n−2 characters serializes to n bytes including its quotes, so `of_size(n)`
    // gives an n-byte plaintext.
    auto of_size = [](std::size_t n) { return json::value(std::string(n - 2, 'x')); };  // quotes count
    // A 65535-byte plaintext, the largest allowed, produces a payload of exactly the maximum
    // length, and it still opens.
    auto largest = seal_frame(kBot, kFramesOwner.public_key(), of_size(65535));
    ASSERT_TRUE(largest) << frame_error(largest);
    EXPECT_EQ(largest->size(), kMaxNip44PayloadLength);
    EXPECT_EQ(frame_error(open_frame(kFramesOwner, frame_from(kBot, *largest))), "");
    EXPECT_EQ(frame_error(seal_frame(kBot, kFramesOwner.public_key(), of_size(65536))),
              "observer plaintext exceeds 65535 bytes (got 65536)");
}

// Length is checked before decryption: 131 and 87473 are refused by length alone, while 132 'A's
// pass that check and fail inside NIP-44.
TEST(OpenFrame, Refusals) {
    EXPECT_EQ(frame_error(open_frame(kFramesOwner, frame_from(kBot, std::string(131, 'A')))),
              "invalid NIP-44 ciphertext length: 131");
    EXPECT_EQ(frame_error(open_frame(kFramesOwner, frame_from(kBot, std::string(87473, 'A')))),
              "invalid NIP-44 ciphertext length: 87473");
    EXPECT_TRUE(frame_error(open_frame(kFramesOwner, frame_from(kBot, std::string(132, 'A')))).starts_with("NIP-44 error: "));

    // Encrypts raw text rather than a JSON value, so plaintext that is not valid JSON can reach
    // the parser.
    auto sealed = [](std::string_view plaintext) {
        return frame_from(kBot, *nip44_encrypt(kBot, kFramesOwner.public_key(), plaintext));
    };
    auto not_json = open_frame(kFramesOwner, sealed("not json"));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind, FrameError::Kind::Json);
    EXPECT_TRUE(frame_error(not_json).starts_with("JSON error: "));
    // Any JSON value is accepted at the top level, with surrounding whitespace allowed.
    EXPECT_EQ(*open_frame(kFramesOwner, sealed("\"just a string\"")), json::value("just a string"));
    EXPECT_EQ(*open_frame(kFramesOwner, sealed(" 42 ")), json::value(42));
    // Invalid UTF-8 in the plaintext is reported as a NIP-44 error, before any JSON parsing.
    auto not_utf8 = open_frame(kFramesOwner, sealed("\"\xff\""));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, FrameError::Kind::Nip44);
}

TEST(FrameError, DisplayTexts) {
    using K = FrameError::Kind;
    // The third field is the byte count printed by the length and size kinds, and the second is
    // the detail text.
    EXPECT_EQ(to_string(FrameError{K::Nip44, "bad mac"}), "NIP-44 error: bad mac");
    EXPECT_EQ(to_string(FrameError{K::Json, "eof"}), "JSON error: eof");
    EXPECT_EQ(to_string(FrameError{K::CiphertextLength, {}, 7}), "invalid NIP-44 ciphertext length: 7");
    EXPECT_EQ(to_string(FrameError{K::PlaintextTooLarge, {}, 70000}), "observer plaintext exceeds 65535 bytes (got 70000)");
    EXPECT_EQ(to_string(FrameError{K::InvalidPayloadField, "x"}), "invalid payload field: x");
}

// Every field is written in a fixed order, with unset optionals as null. `pricingIdentity` is
// omitted when unset, and so is `cacheClass` when it has no value.
TEST(UsageFrame, ExactJson) {
    TurnUsageFrame minimal;
    minimal.harness = "h";
    minimal.timestamp = "t";
    EXPECT_EQ(serialize_turn_usage_frame(minimal),
              R"({"harness":"h","model":null,"channelId":null,"sessionId":null,"turnId":null,"turnSeq":null,)"
              R"("timestamp":"t","turn":null,"cumulative":null,"deltaReliable":false,"stopReason":null})");

    TurnUsageFrame full;
    full.harness = "wenlo";
    full.model = "m\"1";
    full.channel_id = "c";
    full.session_id = "s";
    full.turn_id = "u";
    full.turn_seq = 18446744073709551615ull;
    full.timestamp = "2026-01-01T00:00:00Z";
    full.turn = TurnUsageTotals{.input_tokens = 10, .output_tokens = 20, .total_tokens = 30, .cost_usd = 0.25,
                                .cache_read_tokens = 5, .cache_write_tokens = 0};
    // An infinite cost is written as null. The cache fields appear only when set, while the other
    // totals are written as null when unset.
    full.cumulative = TurnUsageTotals{.input_tokens = 7, .cost_usd = std::numeric_limits<double>::infinity()};
    full.delta_reliable = true;
    full.stop_reason = TurnStopReason::max_tokens;
    full.pricing_identity = PricingIdentity{"anthropic", "claude", std::nullopt};
    // The string value `m"1` is escaped, and the maximum 64-bit `turnSeq` is written exactly.
    EXPECT_EQ(serialize_turn_usage_frame(full),
              R"({"harness":"wenlo","model":"m\"1","channelId":"c","sessionId":"s","turnId":"u",)"
              R"("turnSeq":18446744073709551615,"timestamp":"2026-01-01T00:00:00Z",)"
              R"("turn":{"inputTokens":10,"outputTokens":20,"totalTokens":30,"costUsd":0.25,"cacheReadTokens":5,"cacheWriteTokens":0},)"
              R"("cumulative":{"inputTokens":7,"outputTokens":null,"totalTokens":null,"costUsd":null},)"
              R"("deltaReliable":true,"stopReason":"max_tokens","pricingIdentity":{"authority":"anthropic","model":"claude"}})");

    std::string identity;
    serialize_pricing_identity({"a", "m", "cc"}, identity);
    EXPECT_EQ(identity, R"({"authority":"a","model":"m","cacheClass":"cc"})");
    std::string reasons;
    for (auto r : {TurnStopReason::end_turn, TurnStopReason::max_tokens, TurnStopReason::cancelled,
                   TurnStopReason::error, TurnStopReason::unknown}) {
        reasons += std::string(stop_reason_name(r)) + " ";
    }
    EXPECT_EQ(reasons, "end_turn max_tokens cancelled error unknown ");
}

TEST(UsageFrame, CostChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> turn, cumulative;
        std::string error;
    };
    // Negative zero and an absent cost are accepted. The turn cost is checked before the
    // cumulative one, so -2/-3 reports the turn. Numbers print without trailing zeros or exponent
    // (-1, -0.0000001), and non-finite values print as NaN, inf and -inf.
    const std::vector<Case> cases = {
        {0.0, -0.0, ""},
        {std::nullopt, std::nullopt, ""},
        {-0.01, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got -0.01)"},
        {-1.0, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got -1)"},
        {1.0, nan, "invalid payload field: cumulative.costUsd must be finite and non-negative (got NaN)"},
        {inf, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got inf)"},
        {std::nullopt, -inf, "invalid payload field: cumulative.costUsd must be finite and non-negative (got -inf)"},
        {-1e-7, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got -0.0000001)"},
        {-2.0, -3.0, "invalid payload field: turn.costUsd must be finite and non-negative (got -2)"},
    };
    for (const auto& c : cases) {
        TurnUsageFrame f;
        f.turn = TurnUsageTotals{.cost_usd = c.turn};
        f.cumulative = TurnUsageTotals{.cost_usd = c.cumulative};
        SCOPED_TRACE(c.error);
        EXPECT_EQ(frame_error(validate_turn_usage_costs(f)), c.error);
        // Building a frame runs the same cost check and returns the same error.
        if (!c.error.empty()) {
            EXPECT_EQ(frame_error(build_turn_usage_frame(kBot, kFramesOwner.public_key(), f)), c.error);
        }
    }
}

TEST(UsageFrame, SealedForTheOwner) {
    TurnUsageFrame f;
    f.harness = "h";
    f.timestamp = "t";
    f.turn = TurnUsageTotals{.input_tokens = 3, .cost_usd = 0.25};
    auto a = build_turn_usage_frame(kBot, kFramesOwner.public_key(), f);
    auto b = build_turn_usage_frame(kBot, kFramesOwner.public_key(), f);
    ASSERT_TRUE(a && b);
    // Each build draws a fresh nonce, so the payloads differ, yet both open to the same serialized
    // frame.
    EXPECT_NE(*a, *b);
    for (const auto& payload : {*a, *b}) {
        auto opened = open_frame(kFramesOwner, frame_from(kBot, payload));
        ASSERT_TRUE(opened) << frame_error(opened);
        EXPECT_EQ(json::write_compact(*opened), serialize_turn_usage_frame(f));
    }

    // A 70000-byte model pushes the serialized plaintext past 65535. The error reports the full
    // serialized size, not the model length.
    f.model = std::string(70000, 'm');
    const auto size = serialize_turn_usage_frame(f).size();
    EXPECT_EQ(frame_error(build_turn_usage_frame(kBot, kFramesOwner.public_key(), f)),
              "observer plaintext exceeds 65535 bytes (got " + std::to_string(size) + ")");
}
