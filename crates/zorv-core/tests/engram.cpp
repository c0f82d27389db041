/*
 * Tests the engram record layer: slug grammar, the keyed `d` address, JSON body parsing, and
 * decoding a signed, sealed event back into a body. The helpers in the anonymous namespace build
 * records the way the agents' tool writes them. They also turn each failed result into its display
 * text, so every check compares plain strings and an empty string means success. Decoding is
 * always checked against one fixed agent/owner pair. The refusal test changes one known-good event
 * per case to show which envelope check wins when several could fail.
 */
#include <zorv/core/engram.hpp>

#include <gtest/gtest.h>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace nip44 = zorv::platform::nostr::nip44;

namespace {

// Three fixed keys. The first two are the agent/owner pair every record here is written and
// decoded with. The third is an unrelated key used in the refusal cases. Each `*` assumes the hex
// parses.
const auto kEngramAgent = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");
const auto kEngramOwner = *nostr::SecretKey::from_hex("4f9cc8cf389a77be000d8062e245b5e4741291db749aa98c74399f0a1cad83e6");
const auto kOther = *nostr::SecretKey::from_hex("4b8cc2b53ccbc191d6b4da12249e95f540865050da070735446685fc22790828");

// Swapping the defaults (owner secret, agent public) is how the symmetry test shows that both
// sides derive the same address. The dereference assumes the key derivation succeeds.
std::string d_tag(std::string_view slug, const nostr::SecretKey& agent = kEngramAgent,
                  const nostr::PublicKey& owner = kEngramOwner.public_key()) {
    return engram_d_tag(*engram_conversation_key(agent, owner), slug);
}

// What the agents' command-line tool writes: the body sealed under the agent/owner key, the
// `d` tag of the slug and a `p` tag for the owner.
nostr::Event write_record(std::string_view slug, std::string_view body) {
    // Sealing and addressing share this one conversation key, which is why the decoder can
    // re-derive the `d` tag from the decrypted slug.
    const auto key = *engram_conversation_key(kEngramAgent, kEngramOwner.public_key());
    // The tag order, `d` first and `p` second, matters: the refusal test edits `tags[0]` and
    // `tags[1]` directly.
    nostr::UnsignedEvent draft{kEngramAgent.public_key(), 1700000000, kKindEngram,
                               {{"d", engram_d_tag(key, slug)}, {"p", kEngramOwner.public_key().to_hex()}},
                               *nip44::encrypt(body, key)};
    return *nostr::sign_event(std::move(draft), kEngramAgent);
}

// The agent is both the expected author and the decrypting secret, and the owner is both the
// expected `p` value and the peer. A success maps to an empty string.
std::string decode_error(const nostr::Event& e) {
    auto r = decode_engram_event(e, kEngramAgent.public_key(), kEngramOwner.public_key(), kEngramAgent, kEngramOwner.public_key());
    return r ? std::string() : to_string(r.error());
}

std::string slug_error(std::string_view slug) {
    auto r = engram_parse_slug(slug);
    return r ? std::string() : to_string(r.error());
}

std::string body_error(std::string_view body) {
    auto r = parse_engram_body(body);
    return r ? std::string() : to_string(r.error());
}

// The object is one nesting level and adds depth-1 arrays under "x", so the total depth equals
// `depth`. For example, nested(3) yields {"slug":"core","profile":"p","x":[[]]}, which has three
// levels.
std::string nested(int depth) {
    std::string s = R"({"slug":"core","profile":"p","x":)";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
}

}  // namespace

// Each case checks the accepted forms (`core` or `mem/` plus segments) and the exact text of each
// refusal.
TEST(EngramSlug, Grammar) {
    const std::string seg64(64, 'a');
    // Builds a valid slug of exactly 255 bytes. Starting from 4 bytes, three 64-byte chunks
    // ("b"×63 plus "/") fit (4→68→132→196), because a fourth would reach 260. Then 59 'c' bytes
    // pad it to 255, and that last segment stays under the 64-byte segment cap.
    std::string slug255 = "mem/";
    while (slug255.size() + 64 <= 255) slug255 += std::string(63, 'b') + "/";
    slug255 += std::string(255 - slug255.size(), 'c');
    ASSERT_EQ(slug255.size(), 255u);

    // An empty message means the slug is accepted. Segments are numbered from 1 after `mem/`.
    // Lengths and allowed characters are judged per byte, so the two-byte "é" fails the character
    // rule. The quoted slug in the message is escaped ("x\"\n" shows as x\"\n). The overall
    // 256-byte length check fires before the prefix check, as the all-'x' case shows.
    const std::pair<std::string, std::string> cases[] = {
        {"core", ""},
        {"mem/notes", ""},
        {"mem/a", ""},
        {"mem/0", ""},
        {"mem/a-", ""},
        {"mem/projects/alpha-1/open_items", ""},
        {"mem/" + seg64, ""},
        {slug255, ""},
        {"mem/" + seg64 + "a", "segment 1 (\"" + seg64 + "a\"): longer than 64 bytes"},
        {"Core", "expected `core` or `mem/\u2026`, got \"Core\""},
        {"", "expected `core` or `mem/\u2026`, got \"\""},
        {"me", "expected `core` or `mem/\u2026`, got \"me\""},
        {"x\"\n", "expected `core` or `mem/\u2026`, got \"x\\\"\\n\""},
        {"mem/", "empty after `mem/`"},
        {"mem/a//b", "segment 2 (\"\"): empty"},
        {"mem/a/", "segment 2 (\"\"): empty"},
        {"mem/Notes", "segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
        {"mem/-a", "segment 1 (\"-a\"): first byte must be [a-z0-9]"},
        {"mem/a.b", "segment 1 (\"a.b\"): only [a-z0-9_-] allowed after the first byte"},
        {"mem/a/b\u00e9", "segment 2 (\"b\u00e9\"): only [a-z0-9_-] allowed after the first byte"},
        {std::string(256, 'x'), "length 256 exceeds 255"},
        {slug255 + "c", "length 256 exceeds 255"},
    };
    for (const auto& [slug, message] : cases) {
        SCOPED_TRACE(slug);
        // `to_string` adds the "invalid slug: " prefix to each kind-specific message.
        EXPECT_EQ(slug_error(slug), message.empty() ? "" : "invalid slug: " + message);
    }
}

// The address is 64 lowercase hex characters. It depends only on the conversation key and the
// slug, so either side of the pair derives it and any other peer or slug changes it.
TEST(EngramDTag, DeterministicPerKeyAndSymmetric) {
    const auto tag = d_tag("core");
    EXPECT_EQ(tag.size(), 64u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(d_tag("core"), tag);
    EXPECT_EQ(d_tag("core", kEngramOwner, kEngramAgent.public_key()), tag);  // the owner derives the same address
    EXPECT_NE(d_tag("core", kEngramAgent, kOther.public_key()), tag);
    EXPECT_NE(d_tag("mem/a"), tag);

    // HMAC-SHA256(conversation key, label ‖ 0x00 ‖ slug).
    const auto key = *engram_conversation_key(kEngramAgent, kEngramOwner.public_key());
    // The separating NUL must be appended as a char. Building the message from a C string
    // containing it would stop at the NUL.
    std::string message(kEngramDTagLabel);
    message += '\0';
    message += "core";
    const auto mac = zorv::platform::hmac_sha256(key.expose(), zorv::platform::as_bytes(message));
    // `EventId::from_bytes` here only hex-encodes the 32-byte MAC, so it can be compared with the
    // tag.
    EXPECT_EQ(nostr::EventId::from_bytes(mac).to_hex(), tag);
}

// Surrounding whitespace, any key order and unknown keys are accepted. For a core body, "value" is
// ignored. For a memory body, "profile" is ignored even when it is not a string. A null "value"
// becomes `std::nullopt`.
TEST(EngramBody, Reading) {
    EXPECT_EQ(*parse_engram_body(R"( {"profile":"me","x":[1],"slug":"core","value":5} )"), EngramBody(EngramCore{"me"}));
    EXPECT_EQ(*parse_engram_body(R"({"slug":"mem/notes","value":null,"profile":1})"),
              EngramBody(EngramMemory{"mem/notes", std::nullopt}));
    EXPECT_EQ(*parse_engram_body(R"({"slug":"mem/notes","value":"v"})"), EngramBody(EngramMemory{"mem/notes", "v"}));
    // 127 levels of nesting parse, while `nested(128)` below is refused, so the parser's depth cap
    // sits between them.
    EXPECT_TRUE(parse_engram_body(nested(127)));

    // "slug" must be present and be a string before the kind-specific field is checked. A body
    // with a valid shape still has its slug run through the slug grammar, whose own prefix appears
    // instead of "invalid body".
    const std::pair<std::string, std::string> cases[] = {
        {R"([])", "invalid body: top-level not an object"},
        {R"("s")", "invalid body: top-level not an object"},
        {R"(null)", "invalid body: top-level not an object"},
        {R"({})", "invalid body: missing `slug`"},
        {R"({"slug":1})", "invalid body: `slug` is not a string"},
        {R"({"slug":"mem/notes","value":1})", "invalid body: `value` is not a string"},
        {R"({"slug":"core","value":"v"})", "invalid body: core missing `profile`"},
        {R"({"slug":"core","profile":null})", "invalid body: `profile` is not a string"},
        {R"({"slug":"mem/a","profile":"p"})", "invalid body: memory missing `value`"},
        {R"({"slug":"mem/A","value":"v"})", "invalid slug: segment 1 (\"A\"): first byte must be [a-z0-9]"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(body_error(body), message);
    }

    // These messages end with the JSON parser's own detail, so only the prefix is compared.
    // Duplicate member names, a number that overflows to infinity, too-deep nesting, truncation
    // and trailing data are all refused.
    const std::pair<std::string, std::string> prefixed[] = {
        {R"({"slug":"core","slug":"core","profile":"p"})", "invalid body: invalid JSON body: duplicate object member name: slug"},
        {R"({"slug":"core","profile":"p","n":1e400})", "invalid body: invalid JSON body: non-finite float"},
        {nested(128), "invalid body: invalid JSON body: "},
        {R"({"slug":"core")", "invalid body: invalid JSON body: "},
        {R"({"slug":"core","profile":"p"} x)", "invalid body: trailing data after JSON body: "},
        {R"({"slug":"core","profile":"p"}{})", "invalid body: trailing data after JSON body: "},
    };
    for (const auto& [body, prefix] : prefixed) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(body_error(body).starts_with(prefix)) << body_error(body);
    }
}

// Round-trips records written as the tool writes them: the author, the `p` owner, the decryption
// and the `d` re-derivation all match.
TEST(EngramEvent, OpensRecordsOfTheTool) {
    auto core = decode_engram_event(write_record("core", R"({"slug":"core","profile":"I am"})"), kEngramAgent.public_key(),
                                    kEngramOwner.public_key(), kEngramAgent, kEngramOwner.public_key());
    ASSERT_TRUE(core) << to_string(core.error());
    EXPECT_EQ(*core, EngramBody(EngramCore{"I am"}));

    auto memory = write_record("mem/a", R"({"slug":"mem/a","value":"x"})");
    // Upper-casing the `p` hex shows the owner comparison ignores case, while the `d` case below
    // shows the address must stay lowercase.
    for (auto& tag : memory.tags) {
        if (tag[0] == "p") {
            for (auto& c : tag[1]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    EXPECT_EQ(decode_error(memory), "");  // an upper-case `p` value is accepted
}

// The cases run in the decoder's check order. When one event breaks two rules, the earlier check's
// error is the one returned.
TEST(EngramEvent, EnvelopeRefusalsInOrder) {
    const auto good = write_record("mem/a", R"({"slug":"mem/a","value":"x"})");
    // These indices rely on `write_record` putting `d` first and `p` second.
    const std::string d = good.tags[0][1];
    const std::string p = good.tags[1][1];
    struct Case {
        const char* name;
        nostr::Event event;
        std::string error;
    };
    // Each case copies the good event and applies exactly one change, so its error points at that
    // change alone.
    auto with = [&](auto change) {
        nostr::Event e = good;
        change(e);
        return e;
    };
    std::string upper_d = d;
    for (auto& c : upper_d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A valueless `d` or `p` tag placed first is reported as missing even though a valid one
    // follows, so the first tag of each name decides. Clearing all tags still yields the author
    // error, because the pubkey is checked before the tags. A one-character-short `p` is reported
    // as a mismatch, not as a format error. A wrong payload or peer key is reported only as
    // "decrypt failed". Extra tags and extra tag elements are ignored.
    const std::vector<Case> cases = {
        {"kind", with([](auto& e) { e.kind = 1; }), "invalid envelope: wrong kind: 1"},
        {"author beats tags", with([](auto& e) { e.pubkey = kOther.public_key(); e.tags.clear(); }),
         "invalid envelope: pubkey != expected_agent"},
        {"no d", with([](auto& e) { e.tags.erase(e.tags.begin()); }), "invalid envelope: missing d tag"},
        {"d without value first", with([&](auto& e) { e.tags.insert(e.tags.begin(), {"d"}); }), "invalid envelope: missing d tag"},
        {"two d", with([&](auto& e) { e.tags.push_back({"d", d}); }), "invalid envelope: multiple d tags"},
        {"upper d", with([&](auto& e) { e.tags[0][1] = upper_d; }), "invalid envelope: d tag must be 64 lowercase hex chars"},
        {"no p", with([](auto& e) { e.tags.pop_back(); }), "invalid envelope: missing p tag"},
        {"p without value first", with([&](auto& e) { e.tags.insert(e.tags.begin() + 1, {"p"}); }), "invalid envelope: missing p tag"},
        {"two p", with([&](auto& e) { e.tags.push_back({"p", p}); }), "invalid envelope: multiple p tags"},
        {"other owner", with([&](auto& e) { e.tags[1][1] = kOther.public_key().to_hex(); }), "invalid envelope: p tag != expected_owner"},
        {"short p", with([&](auto& e) { e.tags[1][1] = p.substr(1); }), "invalid envelope: p tag != expected_owner"},
        {"not a payload", with([](auto& e) { e.content = "hello"; }), "decrypt failed"},
        {"sealed for someone else", with([](auto& e) { e.content = *nip44::encrypt(R"({"slug":"mem/a","value":"x"})", kEngramAgent, kOther.public_key()); }),
         "decrypt failed"},
        {"body under another address", with([&](auto& e) { e.tags[0][1] = d_tag("mem/b"); }),
         "invalid envelope: body slug does not re-derive to d tag"},
        {"extra tags and elements ignored", with([](auto& e) { e.tags.push_back({"x"}); e.tags[0].push_back("more"); }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.event), c.error);
    }
    // The body decrypts fine here, but its slug `core` re-derives to a different address than the
    // `mem/a` tag it was filed under.
    auto core_under_mem = write_record("mem/a", R"({"slug":"core","profile":"p"})");
    EXPECT_EQ(decode_error(core_under_mem), "invalid envelope: body slug does not re-derive to d tag");
    // With a matching envelope, a body error surfaces only after decryption, with the body's own
    // prefix.
    EXPECT_EQ(decode_error(write_record("core", "[]")), "invalid body: top-level not an object");
}

TEST(EngramError, DisplayTexts) {
    using K = EngramError::Kind;
    // The kind picks the text. The second field is a detail string and the third is a byte count,
    // which BodyTooLarge prints after the 65535 limit.
    EXPECT_EQ(to_string(EngramError{K::DecryptFailed}), "decrypt failed");
    EXPECT_EQ(to_string(EngramError{K::EncryptFailed, "x"}), "encrypt failed: x");
    EXPECT_EQ(to_string(EngramError{K::BodyTooLarge, {}, 70000}), "body exceeds 65535-byte plaintext limit (70000 bytes)");
    EXPECT_EQ(to_string(EngramError{K::SignFailed, "x"}), "sign failed: x");
}
