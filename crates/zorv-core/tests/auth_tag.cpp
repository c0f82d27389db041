/*
 * Tests the owner attestation (auth tag) functions: parsing tag text, checking the conditions
 * grammar, verifying the owner's signature over the agent key, and judging whether conditions
 * hold. Three fixed secret keys play owner, agent and an unrelated sibling agent. The tables
 * compare exact error strings, so they also pin the order in which checks run and the wording
 * callers see.
 */
#include <zorv/core/auth_tag.hpp>

#include <gtest/gtest.h>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;

namespace {

const auto kOwner = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");
const auto kAgent = *nostr::SecretKey::from_hex("4f9cc8cf389a77be000d8062e245b5e4741291db749aa98c74399f0a1cad83e6");
const auto kSibling = *nostr::SecretKey::from_hex("4b8cc2b53ccbc191d6b4da12249e95f540865050da070735446685fc22790828");

// What the owner's tools do: sign SHA-256(prefix ‖ agent hex ‖ ":" ‖ conditions).
std::string attestation_json(const nostr::SecretKey& owner, const nostr::PublicKey& agent, std::string_view conditions) {
    // The SHA-256 digest itself is what gets signed, passed to sign_id as if it were an event id.
    const auto digest = zorv::platform::sha256("nostr:agent-auth:" + agent.to_hex() + ":" + std::string(conditions));
    const auto sig = *nostr::sign_id(owner, nostr::EventId::from_bytes(digest));
    return R"(["auth",")" + owner.public_key().to_hex() + R"(",")" + std::string(conditions) + R"(",")" +
           sig.to_hex() + R"("])";
}

// Empty text means success, so the tables use an empty string for passing cases.
std::string error_text(const auto& result) { return result ? std::string() : to_string(result.error()); }

}  // namespace

TEST(AuthTag, SignedAttestationVerifies) {
    for (const char* conditions : {"", "kind=9&created_at<1800000000"}) {
        SCOPED_TRACE(conditions);
        const auto text = attestation_json(kOwner, kAgent.public_key(), conditions);
        auto owner = verify_auth_tag_json(text, kAgent.public_key());
        ASSERT_TRUE(owner) << error_text(owner);
        EXPECT_EQ(*owner, kOwner.public_key());

        // build_auth_tag has to accept surrounding whitespace and keep the conditions exactly as
        // given, including an empty string.
        auto tag = build_auth_tag("  " + text + "\n");
        ASSERT_TRUE(tag);
        ASSERT_EQ(tag->size(), 4u);
        EXPECT_EQ((*tag)[0], "auth");
        EXPECT_EQ((*tag)[1], kOwner.public_key().to_hex());
        EXPECT_EQ((*tag)[2], conditions);
    }
    // attestation_digest must use the same prefix, agent and conditions layout that
    // attestation_json signs.
    EXPECT_EQ(attestation_digest(kAgent.public_key(), "kind=1"),
              zorv::platform::sha256("nostr:agent-auth:" + kAgent.public_key().to_hex() + ":kind=1"));
}

TEST(AuthTag, VerificationRefusals) {
    const auto agent = kAgent.public_key();
    const auto good = *parse_auth_tag(attestation_json(kOwner, agent, "kind=9"));
    struct Case {
        const char* name;
        OwnerAttestation attestation;
        nostr::PublicKey agent;
        std::string error;
    };
    // Each case copies the known-good attestation and changes one field, so that field alone
    // explains the failure.
    auto with = [&](auto change) {
        OwnerAttestation a = good;
        change(a);
        return a;
    };
    const std::string off_curve(64, 'f');
    // A valid tag checked against another agent, or with changed conditions, fails only at the
    // signature. An owner equal to the agent is refused before any signature work. The off-curve
    // owner fails during key conversion.
    const std::vector<Case> cases = {
        {"other agent", good, kSibling.public_key(),
         "invalid input: signature verification failed: signature failed verification"},
        {"reordered conditions", with([](auto& a) { a.conditions = "kind=9&kind=9"; }), agent,
         "invalid input: signature verification failed: signature failed verification"},
        {"self attestation before signature", with([&](auto& a) { a.owner = agent.to_hex(); }), agent,
         "invalid input: owner and agent pubkeys must differ (self-attestation rejected)"},
        {"owner off the curve", with([&](auto& a) { a.owner = off_curve; }), agent,
         "invalid input: owner pubkey xonly conversion failed: malformed public key"},
        {"owner not hex", with([](auto& a) { a.owner = "xyz"; }), agent, ""},
        {"signature not hex", with([](auto& a) { a.signature = "zz"; }), agent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = error_text(verify_auth_tag(c.attestation, c.agent));
        // The not-hex cases fix only the message prefix, picked by which field was broken.
        if (c.error.empty()) {
            EXPECT_TRUE(text.starts_with(std::string("invalid input: invalid ") +
                                         (c.attestation.owner == "xyz" ? "owner pubkey: " : "signature hex: ")))
                << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST(AuthTag, ParseMessagesInOrder) {
    const std::string owner(64, 'c');
    const std::string sig(128, 'd');
    auto tag = [&](std::string o, std::string c, std::string s) {
        return "[\"auth\",\"" + o + "\",\"" + c + "\",\"" + s + "\"]";
    };
    // Each entry breaks the tag at a later step, so the table follows the parser's check order:
    // JSON, array shape, element count, then each element's type and content from first to last.
    // The first entry is a valid tag and expects no error.
    const std::pair<std::string, std::string> cases[] = {
        {tag(owner, "", sig), ""},
        {"[\"auth\",1", "PREFIX invalid input: invalid JSON: "},
        {tag(owner, "", sig) + " x", "PREFIX invalid input: invalid JSON: "},
        {"{}", "invalid input: auth tag must be a JSON array"},
        {"[\"auth\",\"a\",\"b\"]", "invalid input: auth tag must have 4 elements, got 3"},
        {"[1,2,3,4]", "invalid input: element 0 must be a string"},
        {"[\"AUTH\",2,3,4]", "invalid input: first element must be \"auth\", got \"AUTH\""},
        {"[\"auth\",2,3,4]", "invalid input: element 1 (owner pubkey) must be a string"},
        {tag(std::string(64, 'C'), "", sig), "invalid input: owner pubkey must be 64 lowercase hex chars, got " + std::string(64, 'C')},
        {"[\"auth\",\"" + owner + "\",3,4]", "invalid input: element 2 (conditions) must be a string"},
        {tag(owner, "kind=1 ", sig), "invalid input: conditions must not contain whitespace"},
        {"[\"auth\",\"" + owner + "\",\"\",4]", "invalid input: element 3 (signature) must be a string"},
        {tag(owner, "", sig + "d"), "invalid input: signature must be 128 lowercase hex chars, got length 129"},
        {tag(owner, "", std::string(127, 'd') + "D"), "invalid input: signature must be 128 lowercase hex chars, got length 128"},
        {tag(owner, "", std::string(127, 'd') + "\u00e9"), "invalid input: signature must be 128 lowercase hex chars, got length 128"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto got = error_text(parse_auth_tag(text));
        // "PREFIX " marks entries whose tail comes from the JSON parser; its seven characters are
        // stripped, and the error only has to begin with the rest.
        if (expected.starts_with("PREFIX ")) {
            EXPECT_TRUE(got.starts_with(expected.substr(7))) << got;
        } else {
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(AuthTag, ConditionsGrammar) {
    // Clauses are split on '&', and each must be kind=, created_at< or created_at>,
    // case-sensitive. kind ranges over [0, 65535] and created_at over [0, 4294967295]. A leading
    // zero is refused before decimal parsing, so "0x1" reports a leading zero. A value past 64
    // bits fails at conversion, not at the range check. Whitespace is refused, except \v, which
    // the decimal parse reports instead.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"kind=0", ""},
        {"kind=1&created_at<4294967295", ""},
        {"created_at>0&kind=65535&kind=7", ""},
        {"kind=1&", "empty clause in conditions (leading/trailing/double '&')"},
        {"&kind=1", "empty clause in conditions (leading/trailing/double '&')"},
        {"kind=1&&kind=2", "empty clause in conditions (leading/trailing/double '&')"},
        {"kind=", "kind value must not be empty"},
        {"kind=01", "kind value has leading zero: 01"},
        {"kind=0x1", "kind value has leading zero: 0x1"},
        {"kind=-1", "kind value is not a valid decimal: -1"},
        {"kind=65536", "kind value 65536 out of range [0, 65535]"},
        {"created_at<4294967296", "created_at< value 4294967296 out of range [0, 4294967295]"},
        {"created_at>1234567890123456789012345", "created_at> value out of range: number too large to fit in target type"},
        {"kind=18446744073709551616", "kind value out of range: number too large to fit in target type"},
        {"kind=18446744073709551615", "kind value 18446744073709551615 out of range [0, 65535]"},
        {"kind=1 & kind=2", "conditions must not contain whitespace"},
        {"kind=1\t", "conditions must not contain whitespace"},
        {"kind=1\v", "kind value is not a valid decimal: 1\v"},
        {"kind>1", "unsupported clause: kind>1"},
        {"KIND=1", "unsupported clause: KIND=1"},
    };
    for (const auto& [conditions, message] : cases) {
        SCOPED_TRACE(conditions);
        // An empty message means the conditions must parse, so the expected text is empty.
        const std::string expected = *message ? std::string("invalid input: ") + message : std::string();
        EXPECT_EQ(error_text(parse_auth_conditions(conditions)), expected);
    }
}

TEST(AuthTag, ConditionsHoldForAnEventOrTheMoment) {
    struct Case {
        const char* conditions;
        std::optional<std::uint16_t> kind;  // none: the present moment, only time clauses judged
        std::uint64_t created_at;
        bool holds;
    };
    // Every kind clause must equal the event's kind, so two different kinds never hold together.
    // Both time bounds are strict. With no kind, only time clauses are judged. Conditions that
    // fail to parse never hold. created_at values beyond 32 bits are still compared, so
    // 5,000,000,000 passes created_at>4294967295.
    const Case cases[] = {
        {"", 1, 0, true},
        {"", std::nullopt, 4'000'000'000, true},
        {"kind=9", 9, 1, true},
        {"kind=9", 1, 1, false},
        {"kind=9", std::nullopt, 1, true},
        {"kind=9&kind=1", 9, 1, false},
        {"kind=0", 0, 1, true},
        {"created_at<1000", 9, 999, true},
        {"created_at<1000", 9, 1000, false},
        {"created_at>1000", 9, 1000, false},
        {"created_at>1000", 9, 1001, true},
        {"created_at>1000&created_at<1002", std::nullopt, 1001, true},
        {"created_at>1000&created_at<1002", std::nullopt, 1002, false},
        {"kind=9&created_at<1000", 9, 1000, false},
        {"kind=9&created_at<1000", 1, 999, false},
        {"kind=9&created_at<1000", 9, 999, true},
        {"created_at<4294967295", 9, 5'000'000'000, false},
        {"created_at>4294967295", 9, 5'000'000'000, true},
        {"kind=9&", 9, 1, false},
        {"bogus", 9, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conditions) + " kind " + (c.kind ? std::to_string(*c.kind) : "-") + " at " +
                     std::to_string(c.created_at));
        EXPECT_EQ(auth_conditions_hold(c.conditions, c.kind, c.created_at), c.holds);
    }
}
