// The signature envelope: made and checked, the exact armor and payload, a refusal (with the key it
// names) for every check step, the payload's field rules, the conditions grammar, the digest texts
// and the attestation outcomes.
#include <zorv/git_credential/envelope.hpp>

#include <zorv/platform/encoding.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/sandbox.hpp"

namespace zorv::git_credential {
namespace {

namespace pf = platform;
using namespace test;

// Exercises the git signature envelope end to end. sign wraps make_git_signature around one data
// piece, armor_of and decoded_payload build and unpack the three-line armor by hand, and
// verify_git_signature gets armor plus a DataSource that can record whether it was called. Every
// call's warnings land in this shared vector, and collect() empties it when the sink is made. So a
// test must pass a fresh collect() to the call whose warnings it then inspects. Case tables pin
// the exact refusal message and key id per check step, the payload field rules, the conditions
// grammar, the digest texts and attestation outcomes, while BIP-340 vectors pin the signing
// primitives.
std::vector<std::string> warnings;
// The clear happens when the sink is built, not when it is first written, so writing collect() as
// an argument resets the vector before the call under test runs; the lambda captures nothing and
// appends to the global.
WarningSink collect() {
    warnings.clear();
    return [](std::string_view line) { warnings.emplace_back(line); };
}

// The source returns the same bytes on every call; when asked is given, it is set to true on a
// call, which lets RefusedEnvelopes see whether verification got far enough to request the data.
DataSource data_of(std::string data, bool* asked = nullptr) {
    return [data = std::move(data), asked]() -> Outcome<SignedData> {
        if (asked) *asked = true;
        return owned_data(data);
    };
}

// Signs the data as a single piece with the bot secret at time t; .value() turns a signing error
// into a test failure rather than a returned armor.
std::string sign(std::string_view data, std::uint64_t t, const std::optional<OwnerAttestation>& oa = std::nullopt) {
    const std::string_view pieces[] = {data};
    return make_git_signature(secret(kBotSecret), pieces, t, oa, collect()).value();
}

// Lets tests hand verify_git_signature any payload, including JSON that make_git_signature would
// never write.
std::string armor_of(std::string_view payload) {
    return std::string(kArmorBegin) + "\n" + pf::base64_encode(payload) + "\n" + std::string(kArmorEnd) + "\n";
}

// Extracts the text between the newline after the BEGIN marker and the next newline, which is the
// base64 line of a well-formed armor; the decode is asserted with .value().
std::string decoded_payload(const std::string& armor) {
    const auto line = armor.substr(kArmorBegin.size() + 1, armor.find('\n', kArmorBegin.size() + 1) - kArmorBegin.size() - 1);
    const auto bytes = pf::base64_decode(line).value();
    return {bytes.begin(), bytes.end()};
}

TEST(GitEnvelope, RoundTripAndAChangedByte) {
    const std::string armor = sign("tree 123\n\ncommit text\n", 1700000000);
    auto check = verify_git_signature(armor, data_of("tree 123\n\ncommit text\n"), collect());
    const auto* good = std::get_if<GoodSignature>(&check);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->pk, kBotPk);
    EXPECT_EQ(good->t, 1700000000u);
    // 1700000000 is 19675 whole days past the epoch plus 80000 s (22:13:20), which is 2023-11-14
    // in UTC.
    EXPECT_EQ(good->date, "2023-11-14");
    EXPECT_EQ(good->status, AttestationStatus::None);
    EXPECT_EQ(good->owner, std::nullopt);
    EXPECT_TRUE(warnings.empty());

    // Only the final t became T, so the envelope still parses; the result is BadSignature, not
    // EnvelopeRejected, and it still names the payload's pk.
    auto bad = verify_git_signature(armor, data_of("tree 123\n\ncommit texT\n"), collect());
    ASSERT_TRUE(std::holds_alternative<BadSignature>(bad));
    EXPECT_EQ(std::get<BadSignature>(bad).pk, kBotPk);

    // The data may arrive in any pieces; empty data signs too.
    const std::string_view pieces[] = {"tree 1", "23\n\ncommit ", "", "text\n"};
    // The four pieces, one of them empty, join to exactly the bytes the data source returns, and
    // verification succeeds, so the digest covers the joined bytes and not where the pieces split.
    auto split = verify_git_signature(
        make_git_signature(secret(kBotSecret), pieces, 5, std::nullopt, collect()).value(),
        data_of("tree 123\n\ncommit text\n"), collect());
    EXPECT_TRUE(std::holds_alternative<GoodSignature>(split));
    EXPECT_TRUE(std::holds_alternative<GoodSignature>(verify_git_signature(sign("", 0), data_of(""), collect())));
}

TEST(GitEnvelope, ArmorAndPayloadAreExact) {
    const std::string armor = sign("abc", 42);
    // Exactly three newlines: the BEGIN line, one base64 line and the END line, each terminated.
    ASSERT_EQ(std::count(armor.begin(), armor.end(), '\n'), 3);
    EXPECT_TRUE(armor.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
    EXPECT_TRUE(armor.ends_with("\n-----END SIGNED MESSAGE-----\n"));
    const std::string payload = decoded_payload(armor);
    const auto parsed = parse_payload_json(payload).value();
    // sig is read back from the parse because it changes per signing; every other byte must match,
    // fixing the key order v, pk, sig, t and the absence of whitespace.
    EXPECT_EQ(payload, R"({"v":1,"pk":")" + std::string(kBotPk) + R"(","sig":")" + parsed.sig + R"(","t":42})");

    const auto oa = attestation_for(kBotPk, "kind=1&created_at>10");
    const std::string with_oa = decoded_payload(sign("abc", 42, oa));
    const auto p2 = parse_payload_json(with_oa).value();
    // With an attestation, oa follows t as a three-string array of owner, conditions verbatim, and
    // owner signature.
    EXPECT_EQ(with_oa, R"({"v":1,"pk":")" + std::string(kBotPk) + R"(","sig":")" + p2.sig + R"(","t":42,"oa":[")" +
                           oa.owner + R"(","kind=1&created_at>10",")" + oa.signature + R"("]})");
    // Fresh auxiliary randomness: the same data at the same second signs differently.
    EXPECT_NE(sign("abc", 42), sign("abc", 42));
}

TEST(GitEnvelope, DigestTexts) {
    const std::string_view abc[] = {"abc"};
    // The digest text is the prefix nostr:git:v1:, the decimal t and a colon, then the data; an
    // attestation inserts its owner, conditions and signature, each followed by a colon, between t
    // and the data.
    EXPECT_EQ(signed_digest(42, std::nullopt, abc), pf::sha256(std::string_view("nostr:git:v1:42:abc")));
    const OwnerAttestation oa{"O", "C", "S"};
    EXPECT_EQ(signed_digest(42, oa, abc), pf::sha256(std::string_view("nostr:git:v1:42:O:C:S:abc")));
    const OwnerAttestation empty_conditions{"O", "", "S"};
    // Empty conditions still leave both colons and empty data leaves a trailing colon, so the
    // field positions never shift.
    EXPECT_EQ(signed_digest(7, empty_conditions, {}), pf::sha256(std::string_view("nostr:git:v1:7:O::S:")));
}

// Every step of the check refuses with its own message; up to the canonical-form check the data is
// not asked for. Key ids: none before the text is decoded, the sniffed key while it cannot be read,
// the payload's own from the canonical-form check on.
TEST(GitEnvelope, RefusedEnvelopes) {
    const std::string good = sign("data", 1000);
    const std::string payload = decoded_payload(good);
    const auto parsed = parse_payload_json(payload).value();
    const std::string b64 = pf::base64_encode(payload);
    const std::string pk(kBotPk);
    const std::string sig = parsed.sig;
    auto with_b64 = [](const std::string& line) {
        return std::string(kArmorBegin) + "\n" + line + "\n" + std::string(kArmorEnd) + "\n";
    };
    auto crlf = good;
    // Inserts \r before each \n; the search resumes at at + 2 to step past the \r\n just formed,
    // so every line ends in CRLF while the newline count stays three.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");

    // An empty message means the reader's or decoder's own wording is not pinned, and only the
    // refusal kind and key id are compared.
    struct Case {
        std::string name;
        std::string armor;
        std::string message;
        std::optional<std::string> key_id;
    };
    // Each case breaks one step. The CRLF armor still has three newline-ended lines, so it fails
    // at the BEGIN marker. 4097 characters is one over the line limit and 2049 bytes one over the
    // decoded limit. In the sniff case pk is not 64 hex characters, so the unknown-key refusal
    // names no key. The escaped pk decodes to the same text but is refused as non-canonical.
    const std::vector<Case> cases = {
        {"empty", "", "armor must end with a newline", std::nullopt},
        {"no final newline", good.substr(0, good.size() - 1), "armor must end with a newline", std::nullopt},
        {"a fourth line", good + "\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 4", std::nullopt},
        {"two lines", std::string(kArmorBegin) + "\n" + b64 + "\n",
         "armor must have exactly 3 lines (BEGIN, base64, END), got 2", std::nullopt},
        {"CRLF", crlf, "missing or malformed BEGIN marker", std::nullopt},
        {"PGP marker", "-----BEGIN PGP SIGNATURE-----\n" + b64 + "\n" + std::string(kArmorEnd) + "\n",
         "missing or malformed BEGIN marker", std::nullopt},
        {"end marker", std::string(kArmorBegin) + "\n" + b64 + "\n-----END SIGNED MESSAGE----- \n",
         "missing or malformed END marker", std::nullopt},
        {"trailing space", with_b64(b64 + " "), "trailing whitespace on line 2", std::nullopt},
        {"trailing tab", with_b64(b64 + "\t"), "trailing whitespace on line 2", std::nullopt},
        {"4097-byte line", with_b64(std::string(4097, 'A')), "base64 line exceeds 4096 bytes", std::nullopt},
        {"bad padding", with_b64(b64.substr(0, b64.size() - 1)), "", std::nullopt},
        {"stray bits", with_b64("QR=="), "", std::nullopt},
        {"2049 decoded bytes", with_b64(pf::base64_encode(std::string(2049, 'x'))), "decoded JSON exceeds 2048 bytes",
         std::nullopt},
        {"not UTF-8", with_b64(pf::base64_encode(std::string("{\"pk\":\"\xff\"}"))), "decoded bytes are not valid UTF-8",
         std::nullopt},
        {"whitespace", armor_of(R"({"v": 1,"pk":")" + pk + R"(","sig":")" + sig + R"(","t":1000})"),
         "JSON contains whitespace outside string values", pk},
        {"unknown key", armor_of(R"({"x":1,"pk":")" + pk + R"("})"), R"(unknown key in v=1 envelope: "x")", pk},
        {"not JSON", armor_of(R"({"pk":")" + pk + R"(",)"), "", pk},
        {"sniff needs 64 hex", armor_of(R"({"pk":"ABC","x":1})"), R"(unknown key in v=1 envelope: "x")", std::nullopt},
        {"reordered keys", armor_of(R"({"pk":")" + pk + R"(","v":1,"sig":")" + sig + R"(","t":1000})"),
         "JSON is not in canonical form", pk},
        {"repeated v", armor_of(R"({"v":1,"v":1,"pk":")" + pk + R"(","sig":")" + sig + R"(","t":1000})"),
         "JSON is not in canonical form", pk},
        {"leading zero t", armor_of(R"({"v":1,"pk":")" + pk + R"(","sig":")" + sig + R"(","t":01000})"), "", pk},
        {"escaped pk", armor_of(R"({"v":1,"pk":"\u0037)" + pk.substr(1) + R"(","sig":")" + sig + R"(","t":1000})"),
         "JSON is not in canonical form", pk},
        {"not on the curve",
         armor_of(write_payload_json("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34", sig, 1000,
                                     std::nullopt)),
         "invalid public key xonly conversion", "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        auto check = verify_git_signature(c.armor, data_of("data", &asked), collect());
        const auto* rejected = std::get_if<EnvelopeRejected>(&check);
        ASSERT_TRUE(rejected);
        if (!c.message.empty()) {
            EXPECT_EQ(rejected->message, c.message);
        }
        EXPECT_EQ(rejected->key_id, c.key_id);
        // Only the curve conversion comes after the canonical-form check, so it is the one case in
        // which the data source was called.
        EXPECT_EQ(asked, c.message == "invalid public key xonly conversion");
    }
    // The reader's and the decoder's own descriptions follow their prefixes.
    auto padding = std::get<EnvelopeRejected>(verify_git_signature(with_b64(b64.substr(0, b64.size() - 1)),
                                                                   data_of(""), collect()));
    // The pinned prefix is followed by the base64 decoder's own description, which the table above
    // leaves unchecked.
    EXPECT_TRUE(padding.message.starts_with("invalid base64: ")) << padding.message;
    auto json = std::get<EnvelopeRejected>(verify_git_signature(armor_of(R"({"pk":")" + pk + R"(",)"), data_of(""),
                                                                collect()));
    EXPECT_TRUE(json.message.starts_with("invalid JSON: ")) << json.message;

    // A failure to read the data names the payload's key.
    auto unread = verify_git_signature(good, [] { return Outcome<SignedData>(std::unexpected("payload exceeds 100 MB limit")); },
                                       collect());
    // A DataSource error becomes the refusal message unchanged, and since the payload already
    // parsed, the key id is its pk.
    ASSERT_TRUE(std::holds_alternative<EnvelopeRejected>(unread));
    EXPECT_EQ(std::get<EnvelopeRejected>(unread).message, "payload exceeds 100 MB limit");
    EXPECT_EQ(std::get<EnvelopeRejected>(unread).key_id, pk);
}

TEST(GitEnvelope, PayloadFieldRules) {
    const std::string pk(kBotPk);
    // Any 128 lowercase hex characters pass, since parse_payload_json checks the field's shape and
    // does not verify the signature.
    const std::string sig(128, 'a');
    const std::string owner(kOwnerPk);
    auto with = [&](std::string members) { return "{" + members + "}"; };
    const std::string base = R"("v":1,"pk":")" + pk + R"(","sig":")" + sig + R"(")";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Cases follow the order fields are checked in: object shape, then unknown keys (reported even
    // ahead of a missing v), v, pk, sig, t and oa. 4294967295 is the largest t accepted and
    // 4294967296 the first out of range. Numbers past 64 bits count as non-integers, an unchecked
    // sig still fails self-attestation, and a repeated key keeps its last value.
    const std::vector<Case> cases = {
        {with(base + R"(,"t":4294967295)"), ""},
        {with(base + R"(,"t":0,"oa":[")" + owner + R"(","",")" + sig + R"("])"), ""},
        {"[1]", "JSON must be an object"},
        {with(R"("z":1,"a":2)"), R"(unknown key in v=1 envelope: "a")"},
        {with(R"("v":1,"k\"y":2)"), R"(unknown key in v=1 envelope: "k\"y")"},
        {with(R"("pk":"x")"), "missing required field: v"},
        {with(R"("v":"1")"), "v must be an integer"},
        {with(R"("v":-1)"), "v must be an integer"},
        {with(R"("v":1.0)"), "v must be an integer"},
        {with(R"("v":1e0)"), "v must be an integer"},
        {with(R"("v":18446744073709551616)"), "v must be an integer"},
        {with(R"("v":null)"), "v must be an integer"},
        {with(R"("v":2)"), "unsupported version: 2"},
        {with(R"("v":1)"), "missing required field: pk"},
        {with(R"("v":1,"pk":5)"), "pk must be a string"},
        {with(R"("v":1,"pk":")" + pk.substr(1) + R"(")"), "pk must be exactly 64 characters, got 63"},
        {with(R"("v":1,"pk":")" + std::string(64, 'A') + R"(")"),
         "pk must be lowercase hex"},
        {with(R"("v":1,"pk":")" + pk + R"(")"), "missing required field: sig"},
        {with(R"("v":1,"pk":")" + pk + R"(","sig":"ab")"), "sig must be exactly 128 characters, got 2"},
        {with(R"("v":1,"pk":")" + pk + R"(","sig":")" + std::string(128, 'g') + R"(")"), "sig must be lowercase hex"},
        {with(base), "missing required field: t"},
        {with(base + R"(,"t":1.0)"), "t must be an integer, not a float"},
        {with(base + R"(,"t":18446744073709551616)"), "t must be an integer, not a float"},
        {with(base + R"(,"t":-1)"), "t must be a non-negative integer"},
        {with(base + R"(,"t":"1")"), "t must be a non-negative integer"},
        {with(base + R"(,"t":4294967296)"), "t out of range: 4294967296"},
        {with(base + R"(,"t":1,"oa":null)"), "oa must be an array"},
        {with(base + R"(,"t":1,"oa":["a","b"])"), "oa must have exactly 3 elements, got 2"},
        {with(base + R"(,"t":1,"oa":["a",1,2])"), "oa[1] must be a string"},
        {with(base + R"(,"t":1,"oa":[")" + owner.substr(2) + R"(","",""])"), "oa[0] must be exactly 64 characters, got 62"},
        {with(base + R"(,"t":1,"oa":[")" + owner + R"(","","x"])"), "oa[2] must be exactly 128 characters, got 1"},
        {with(base + R"(,"t":1,"oa":[")" + owner + R"(","kind=01",")" + sig + R"("])"),
         "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
        {with(base + R"(,"t":1,"oa":[")" + pk + R"(","",")" + sig + R"("])"),
         "oa[0] (owner) must not equal pk (self-attestation)"},
        // A repeated key keeps its last value.
        {with(R"("v":7,"v":1,"pk":")" + pk + R"(","sig":")" + sig + R"(","t":3)"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_payload_json(c.text);
        // An accepted parse maps to the empty string, so accepted and refused cases share one
        // comparison.
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
    EXPECT_TRUE(parse_payload_json("{").error().starts_with("invalid JSON: "));
}

TEST(GitEnvelope, ConditionsGrammarAndChecks) {
    // Clauses are joined by single & with no empty clause; the valid ones use kind= and
    // created_at< or >, with plain decimal values (no sign, no leading zero, no trailing space),
    // kind up to 65535 and created_at up to 4294967295, and the empty string is valid.
    const std::pair<std::string_view, bool> grammar[] = {
        {"", true},
        {"kind=1&created_at>100", true},
        {"created_at<4294967295&created_at>0&kind=65535&kind=0", true},
        {"kind=1&", false},
        {"&kind=1", false},
        {"kind=1&&kind=2", false},
        {"kind=01", false},
        {"kind=+1", false},
        {"kind=65536", false},
        {"created_at<-5", false},
        {"created_at<", false},
        {"created_at>4294967296", false},
        {"kind=1 ", false},
        {"size=1", false},
    };
    for (const auto& [text, valid] : grammar) EXPECT_EQ(conditions_are_valid(text), valid) << text;

    // Bounds are strict: t=1000 fails both created_at<1000 and created_at>1000. At t=6, >5 holds
    // and <3 is the clause reported; at t=1, >5 is reported. A kind clause plays no part, and
    // empty conditions never fail.
    const std::tuple<std::string_view, std::uint64_t, std::optional<std::string>> windows[] = {
        {"created_at<1000", 1000, "timestamp 1000 violates auth tag constraint created_at<1000"},
        {"created_at<1000", 999, std::nullopt},
        {"created_at>1000", 1000, "timestamp 1000 violates auth tag constraint created_at>1000"},
        {"created_at>1000", 1001, std::nullopt},
        {"kind=1&created_at>5&created_at<3", 6, "timestamp 6 violates auth tag constraint created_at<3"},
        {"created_at>5&created_at<3", 1, "timestamp 1 violates auth tag constraint created_at>5"},
        {"", 7, std::nullopt},
    };
    for (const auto& [text, t, violation] : windows) EXPECT_EQ(check_created_at(text, t), violation) << text;

    EXPECT_TRUE(has_kind_clause("created_at<9&kind=1"));
    EXPECT_FALSE(has_kind_clause("created_at<9"));
    EXPECT_FALSE(has_kind_clause(""));
}

TEST(GitEnvelope, AttestationOutcomesKeepTheSignatureGood) {
    struct Case {
        std::string name;
        OwnerAttestation oa;
        std::uint64_t t;
        AttestationStatus status;
        std::vector<std::string> warnings;
    };
    // Built for an agent key other than kBotPk, so when checked inside the bot's envelope its
    // owner signature does not verify.
    auto for_other_agent = attestation_for("c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5", "",
                                           "0000000000000000000000000000000000000000000000000000000000000003");
    // Each outcome still yields GoodSignature; only status and warnings differ. A kind clause adds
    // a warning. A failed owner check adds its specific warning and then the generic one. A
    // violated created_at clause gives Expired.
    const std::vector<Case> cases = {
        {"valid", attestation_for(kBotPk, "created_at>10"), 1000, AttestationStatus::Valid, {}},
        {"valid with a kind", attestation_for(kBotPk, "kind=1"), 1000, AttestationStatus::Valid,
         {"warning: auth tag contains kind= constraints which are not enforced in git signing context"}},
        {"for another agent", for_other_agent, 1000, AttestationStatus::InvalidSignature,
         {"warning: NIP-OA owner attestation signature verification failed",
          "warning: NIP-OA owner attestation verification failed (signature still valid)"}},
        {"owner off the curve",
         {"eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34", "", std::string(128, 'a')},
         1000,
         AttestationStatus::InvalidSignature,
         {"warning: oa owner pubkey conversion to xonly failed",
          "warning: NIP-OA owner attestation verification failed (signature still valid)"}},
        {"expired", attestation_for(kBotPk, "created_at<1000"), 1000, AttestationStatus::Expired,
         {"warning: NIP-OA conditions not satisfied: timestamp 1000 violates auth tag constraint created_at<1000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand: the signing side refuses all but the valid ones.
        const std::string_view data[] = {"commit"};
        const auto digest = signed_digest(c.t, c.oa, data);
        // The 32-byte digest is wrapped as an event id so the same Schnorr signing call used for
        // events signs it.
        const auto sig = nostr::sign_id(secret(kBotSecret), nostr::EventId::from_bytes(digest)).value();
        const auto armor = armor_of(write_payload_json(kBotPk, sig.to_hex(), c.t, c.oa));
        auto check = verify_git_signature(armor, data_of("commit"), collect());
        const auto* good = std::get_if<GoodSignature>(&check);
        ASSERT_TRUE(good);
        EXPECT_EQ(good->status, c.status);
        // The owner is reported even when the attestation failed.
        EXPECT_EQ(good->owner, c.oa.owner);
        EXPECT_EQ(warnings, c.warnings);
    }
    EXPECT_EQ(status_word(AttestationStatus::InvalidSignature), "invalid_signature");
}

TEST(GitEnvelope, SigningRefusesABadAttestation) {
    const std::string_view data[] = {"x"};
    const auto key = secret(kBotSecret);
    // The owner is the signing key itself, a refusal that needs no signature check.
    auto self = attestation_for(kBotPk, "", kBotSecret);
    EXPECT_EQ(make_git_signature(key, data, 5, self, collect()).error(),
              "auth tag owner (oa[0]) must not equal signing key (self-attestation)");
    auto other = attestation_for(kOwnerPk, "", "0000000000000000000000000000000000000000000000000000000000000003");
    EXPECT_EQ(make_git_signature(key, data, 5, other, collect()).error(),
              "auth tag owner signature (oa[2]) verification failed \u2014 the configured ZORV_AUTH_TAG is invalid or "
              "stale");
    // collect() reset the vector for the second call, so this is that call's single warning; the
    // self-attestation refusal wrote none.
    EXPECT_EQ(warnings, std::vector<std::string>{"warning: NIP-OA owner attestation signature verification failed"});
    // At t=5, created_at>5 fails, and signing refuses where verification would only mark the
    // status Expired.
    EXPECT_EQ(make_git_signature(key, data, 5, attestation_for(kBotPk, "created_at>5"), collect()).error(),
              "auth tag conditions not satisfied: timestamp 5 violates auth tag constraint created_at>5");
    // created_at<6 holds at t=5, and the kind clause is allowed with only a warning.
    auto kind = make_git_signature(key, data, 5, attestation_for(kBotPk, "kind=9&created_at<6"), collect());
    ASSERT_TRUE(kind);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "warning: auth tag contains kind= constraints which are not enforced in git signing context"});
}

TEST(GitEnvelope, ScannersAndDate) {
    const std::string pk(kBotPk);
    // Only the first pk member is taken, even behind an unknown key and with a later malformed pk.
    EXPECT_EQ(sniff_envelope_pk(R"({"x":1,"pk":")" + pk + R"(","pk":"zz"})"), pk);
    EXPECT_EQ(sniff_envelope_pk(R"({"pk":"zz","pk":")" + pk + R"("})"), std::nullopt);  // only the first is tried
    EXPECT_EQ(sniff_envelope_pk(R"({"pk":")" + pk.substr(0, 63) + "\"}"), std::nullopt);
    // A space after the colon stops the scan, as does a value shorter than 64 characters.
    EXPECT_EQ(sniff_envelope_pk(R"({"pk": ")" + pk + "\"}"), std::nullopt);

    EXPECT_FALSE(has_whitespace_outside_strings(R"({"a":"x y\" z\t"})"));
    // The escaped backslash ends at its pair, so the following quote closes the string and the
    // space before the comma lies outside it.
    EXPECT_TRUE(has_whitespace_outside_strings(R"({"a":"x\\" ,"b":1})"));
    // Form feed counts as whitespace, not just space, tab and newlines.
    EXPECT_TRUE(has_whitespace_outside_strings("{\f}"));

    EXPECT_EQ(utc_date(0), "1970-01-01");
    EXPECT_EQ(utc_date(86399), "1970-01-01");
    // The largest t the payload allows still gives a date, in 2106.
    EXPECT_EQ(utc_date(4294967295), "2106-02-07");
}

// BIP-340's own vectors, through the signing and verifying calls the envelope makes.
TEST(GitEnvelope, Bip340Vectors) {
    struct Vector {
        std::string_view secret, pk, aux, message, signature;
    };
    const Vector vectors[] = {
        {"0000000000000000000000000000000000000000000000000000000000000003",
         "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f"
         "477df4900d310536c0"},
        {"b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
         "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
         "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea87"
         "1cfa95f6de339e4b0a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.pk);
        const auto key = secret(v.secret);
        EXPECT_EQ(key.public_key().to_hex(), v.pk);
        // Supplying fixed auxiliary randomness makes sign_id reproducible, which is what lets the
        // output match the vector.
        std::array<std::uint8_t, 32> aux{};
        ASSERT_TRUE(pf::hex_decode_into(v.aux, aux));
        const auto message = nostr::EventId::from_hex(v.message).value();
        const auto sig = nostr::sign_id(key, message, aux).value();
        EXPECT_EQ(sig.to_hex(), v.signature);
        EXPECT_TRUE(nostr::verify_signature(key.public_key(), message, sig));
        auto flipped = sig;
        // Flipping the low bit of the last byte must make verification fail.
        flipped.bytes[63] ^= 1;
        EXPECT_FALSE(nostr::verify_signature(key.public_key(), message, flipped));
    }
}

}  // namespace
}  // namespace zorv::git_credential
