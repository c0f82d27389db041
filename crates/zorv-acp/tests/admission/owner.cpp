// Owner resolution: the attested owner from ZORV_AUTH_TAG when it verifies for the bot and its
// time conditions hold now, else the configured owner (as `Config` normalised it), with the info
// and warning texts; and the owner so resolved admitted by the gate.
#include "admission/admission_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/pool/runtime.hpp>

namespace zorv::acp::test {
namespace {

using testing::kPub1;
using testing::lookup;
using testing::make_config;

// Twelve cases run through resolve_agent_owner with one clock held at kStart. Each case sets or
// omits ZORV_AUTH_TAG and the --agent-owner flag, then compares the returned owner with the Info
// and Warn lines the resolver logged. A tag that fails to verify, or whose time conditions exclude
// now, falls back to the configured owner, or to nullopt when no owner is configured.
TEST(OwnerResolution, AttestationThenConfiguredOwner) {
    platform::log::CaptureSink logs;
    platform::ManualClock clock;  // wall time kStart
    const auto bot = *nostr::PublicKey::from_hex(kPub1);
    const auto owner = hex_of(owner_key());
    // Mixed case and 64 hex characters in all. It is passed below padded with spaces, and the
    // expected configured_lower shows the result trimmed and lowercased: "ABCDEF" plus 58 a's
    // becomes "abcdef" plus 58 a's.
    const std::string configured = "ABCDEF" + std::string(58, 'a');
    const std::string configured_lower = "abcdef" + std::string(58, 'a');
    // Builds the auth-tag text that the owner signs for the given agent. A non-empty conditions
    // string such as "created_at<N" is judged against the clock's current time.
    auto tag = [&](const nostr::PublicKey& agent, std::string conditions = "") {
        return attestation_text(attestation(owner_key(), agent, std::move(conditions)));
    };
    // Both time-bound cases expect this warning. "created_at<kStart" fails at now = kStart because
    // kStart < kStart is false, and "created_at>kStart" fails for the same reason.
    const std::string excluded = "ZORV_AUTH_TAG verification failed: attestation conditions exclude the current time";
    struct Case {
        const char* name;
        std::optional<std::string> auth_tag;
        bool configure_owner;
        std::optional<std::string> owner;
        std::string info;  // empty: none
        std::string warning;  // empty: none; else its beginning
    };
    // The info line appears only when the attested owner wins. A kind clause such as "kind=9"
    // never rejects the owner, while the created_at clauses do.
    const std::vector<Case> cases = {
        {"unset, configured", std::nullopt, true, configured_lower, "", ""},
        {"empty behaves as unset", "", true, configured_lower, "", ""},
        {"neither", std::nullopt, false, std::nullopt, "", ""},
        {"attested owner wins", tag(bot), true, owner, "owner resolved from ZORV_AUTH_TAG: " + owner, ""},
        {"signed for another bot", tag(sibling_key().public_key()), true, configured_lower, "",
         "ZORV_AUTH_TAG verification failed: invalid input: signature verification failed: signature failed verification"},
        {"self attestation", attestation_text(attestation(key_of('0'), bot)), true, configured_lower, "",  // key_of('0') is the bot's
         "ZORV_AUTH_TAG verification failed: invalid input: owner and agent pubkeys must differ (self-attestation rejected)"},
        {"three elements", R"(["auth","a","b"])", false, std::nullopt, "",
         "ZORV_AUTH_TAG verification failed: invalid input: auth tag must have 4 elements, got 3"},
        {"white space only", "   ", true, configured_lower, "", "ZORV_AUTH_TAG verification failed: invalid input: invalid JSON: "},
        {"inside its window", tag(bot, "created_at>" + std::to_string(kStart - 10) + "&created_at<" + std::to_string(kStart + 10)),
         true, owner, "owner resolved from ZORV_AUTH_TAG: " + owner, ""},
        {"kind clauses do not bear on the owner", tag(bot, "kind=9"), true, owner, "owner resolved from ZORV_AUTH_TAG: " + owner,
         ""},
        {"expired", tag(bot, "created_at<" + std::to_string(kStart)), true, configured_lower, "", excluded},
        {"not yet valid", tag(bot, "kind=9&created_at>" + std::to_string(kStart)), false, std::nullopt, "", excluded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink and the clock are shared by every iteration, so the logs are cleared to start
        // each case's counts from zero.
        logs.clear();
        // A fresh variable map for each case, so a tag set by one case cannot reach the next.
        testing::Vars env;
        if (c.auth_tag) env["ZORV_AUTH_TAG"] = *c.auth_tag;
        std::vector<std::string> args;
        // Two leading spaces and one trailing space around the owner; the expected lowercase value
        // shows they are stripped.
        if (c.configure_owner) args = {"--agent-owner", "  " + configured + " "};
        const auto config = make_config(args);
        EXPECT_EQ(resolve_agent_owner(config, lookup(env), clock), c.owner);
        std::vector<std::string> infos, warnings;
        for (const auto& r : logs.records()) {
            // Records from other targets are ignored, so only the resolver's own lines are
            // compared.
            if (r.target != "zorv_acp") continue;
            if (r.level == platform::log::Level::Info) infos.push_back(r.message);
            if (r.level == platform::log::Level::Warn) warnings.push_back(r.message);
        }
        EXPECT_EQ(infos, c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
        // An ASSERT, so warnings[0] is never read when the count differs from the expected zero or
        // one.
        ASSERT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            // Only the prefix is compared, because some messages go on with parser detail, as
            // after "invalid JSON: ".
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        }
    }
}

// Gives the capitals test its own name over AdmissionFixture's relay, clock, logs and client.
class OwnerInCapitals : public AdmissionFixture {};

// An owner configured in capitals must resolve to lowercase hex, and the owner-only gate must then
// admit the owner's kind-9 event in channel A.
TEST_F(OwnerInCapitals, MatchesTheOwnersEvents) {
    std::string upper = hex_of(owner_key());
    // The cast to unsigned char keeps std::toupper defined for every char value.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto config = make_config({"--agent-owner", upper});
    const auto owner = resolve_agent_owner(config, lookup({}), clock);
    ASSERT_EQ(owner, hex_of(owner_key()));
    // The gate compares authors against the owner held in this cache.
    OwnerCache owners{owner};
    add_channel(kChannelA, {{"name", "general"}});
    InboundGateContext context = run(refresh_relay_identity(client(), relay->ws_url(), bot_hex(), "startup"));
    // An empty channel map forces the gate to fetch channel A's metadata; that fetch is the single
    // query counted at the end.
    auto channels = attach_shared_caches(client(), std::map<platform::Uuid, ChannelInfo>{});
    auto admitted = run(inbound_author_gate(inbound(make_event(9, kStart, {{"h", kChannelA.to_string()}}, "hi", owner_key())),
                                            context, RespondToMode::OwnerOnly, {}, owners, channels, client()));
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->author, hex_of(owner_key()));
    EXPECT_EQ(queries().size(), 1u);  // the channel's metadata; the owner needs no profile query
}

}  // namespace
}  // namespace zorv::acp::test
