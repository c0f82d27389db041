/*
 * Tests the builders for channel message, reaction and deletion templates, and
 * `sign_with_identity`, which turns a template into an event. Builders return a `BuildResult`
 * holding an `EventTemplate` (kind, content, tags and a self-tagging flag), or an error whose text
 * is compared, with an empty string meaning success. Signing takes a key identity, which produces
 * a real Schnorr signature, or a token identity, which carries a principal pubkey with a zero
 * signature. An optional `SigningEnvironment` injects the clock and the auxiliary randomness.
 * Without one, the system clock is used.
 */
#include <zorv/core/events.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/core/verify.hpp>

#include <gtest/gtest.h>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace platform = zorv::platform;

namespace {

// Both the UUID and the event id are given in upper case. The expected tags show both written in
// lowercase.
const auto kChannel = *zorv::platform::Uuid::parse("5B7F8D0E-8C1B-4A34-9D2F-0C6F0F7E2A11");
const auto kRoot = *nostr::EventId::from_hex(std::string(64, 'A'));
const auto kParent = *nostr::EventId::from_hex(std::string(64, 'b'));

std::string build_error(const BuildResult<EventTemplate>& r) { return r ? std::string() : to_string(r.error()); }

// Fills only the content, mentions and extra tags. The thread, broadcast flag and last list stay
// empty.
BuildResult<EventTemplate> message(std::string content, std::vector<std::string> mentions = {},
                                   std::vector<std::vector<std::string>> extra = {}) {
    return build_channel_message(kChannel, std::move(content), std::nullopt, mentions, false, extra, {});
}

// Builds a key from 63 zeros plus one hex digit, so `fill` must be a hex digit for the dereference
// to hold.
nostr::SecretKey test_key(char fill) { return *nostr::SecretKey::from_hex(std::string(63, '0') + fill); }

}  // namespace

// With no options, a kind-9 message carries just the lowercase `h` channel tag and asks to keep a
// self `p` tag.
TEST(ChannelMessage, PlainMessageHasOnlyTheChannelTag) {
    auto m = message("hi");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, 9);
    EXPECT_EQ(m->content, "hi");
    EXPECT_EQ(m->tags, (Tags{{"h", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11"}}));
    EXPECT_TRUE(m->self_tagging);
}

// Tag order is h, root e, reply e, mention p, broadcast, extra tags, then the last list. Mentions
// are lowercased and deduplicated in first-seen order ("ABC", "abc", "Abc" collapse to one "abc").
// From the last list, only the `emoji` tag with exactly three elements survives.
TEST(ChannelMessage, TagsComeInOrder) {
    auto m = build_channel_message(kChannel, "", ThreadIds{kRoot, kParent}, {"ABC", "abc", "Abc", "x"}, true,
                                   {{"t", "topic"}},
                                   {{"emoji", "x", "u"}, {"emoji", "x"}, {"t", "a", "b"}, {"emoji", "y", "v", "w"}});
    ASSERT_TRUE(m) << build_error(m);
    EXPECT_EQ(m->tags, (Tags{{"h", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11"},
                             {"e", std::string(64, 'a'), "", "root"},
                             {"e", std::string(64, 'b'), "", "reply"},
                             {"p", "abc"},
                             {"p", "x"},
                             {"broadcast", "1"},
                             {"t", "topic"},
                             {"emoji", "x", "u"}}));

    // When the root equals the parent, a single `reply` e tag is written after `h`, so the total
    // is two tags.
    auto direct = build_channel_message(kChannel, "", ThreadIds{kParent, kParent}, {}, false, {}, {});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->tags.size(), 2u);
    EXPECT_EQ(direct->tags[1], (Tag{"e", std::string(64, 'b'), "", "reply"}));
}

// The content limit counts bytes: 16385 four-byte emoji come to 65540 bytes. The mention limit
// counts entries before deduplication, so 51 identical mentions fail. When several limits fail,
// the size error is reported first.
TEST(ChannelMessage, Refusals) {
    struct Case {
        const char* name;
        BuildResult<EventTemplate> result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"65536 bytes", message(std::string(65536, 'x')), ""},
        {"65537 bytes", message(std::string(65537, 'x')), "content exceeds maximum size of 65536 bytes (got 65537)"},
        {"bytes not characters", message([] {
             std::string s;
             for (int i = 0; i < 16385; ++i) s += "\U0001F600";
             return s;
         }()),
         "content exceeds maximum size of 65536 bytes (got 65540)"},
        {"50 mentions", message("", std::vector<std::string>(50, "k")), ""},
        {"51 equal mentions", message("", std::vector<std::string>(51, "k")), "too many mentions (max 50)"},
        {"empty extra tag", message("", {}, {{"t", "x"}, {}}), "invalid tag: Empty tag"},
        {"size first", message(std::string(65537, 'x'), std::vector<std::string>(51, "k"), {{}}),
         "content exceeds maximum size of 65536 bytes (got 65537)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_error(c.result), c.error);
    }
    // For an invalid tag, both numeric fields are zero and only the message text carries the
    // detail.
    EXPECT_EQ(make_tag({}).error(), (EventBuildError{EventBuildError::Kind::InvalidTag, 0, 0, "Empty tag"}));
    EXPECT_EQ(to_string(EventBuildError::invalid_input("x")), "invalid input: x");
}

// Reactions (kind 7) and deletions (kind 5) carry one lowercase `e` tag and do not ask for
// self-tagging. The emoji limit counts characters, not bytes.
TEST(ReactionAndDeletion, ShapesAndEmojiLimit) {
    auto reaction = build_reaction_event(kRoot, "\U0001F44D");
    ASSERT_TRUE(reaction);
    EXPECT_EQ(*reaction, (EventTemplate{7, "\U0001F44D", {{"e", std::string(64, 'a')}}, false}));
    auto deletion = build_deletion_event(kParent);
    ASSERT_TRUE(deletion);
    EXPECT_EQ(*deletion, (EventTemplate{5, "", {{"e", std::string(64, 'b')}}, false}));

    std::string emoji64;
    // 64 emoji are 256 bytes but only 64 characters, so they pass. One extra "x" makes 65
    // characters and fails. An empty emoji is accepted.
    for (int i = 0; i < 64; ++i) emoji64 += "\U0001F600";  // 256 bytes, 64 characters
    EXPECT_TRUE(build_reaction_event(kRoot, emoji64));
    EXPECT_TRUE(build_reaction_event(kRoot, ""));
    auto too_long = build_reaction_event(kRoot, emoji64 + "x");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(to_string(too_long.error()), "emoji exceeds maximum length of 64 characters");
}

TEST(SignWithIdentity, KeyModeSignsWithInjectedTimeAndRandomness) {
    const auto key = test_key('1');
    const auto identity = SigningIdentity::key(key);
    platform::ManualClock clock(platform::ManualClock::wall_time_point(std::chrono::seconds(1700000000)));
    // Pinning the auxiliary randomness to zeros makes the Schnorr signature deterministic, so two
    // signings give identical events.
    const SigningEnvironment env{&clock, [] { return std::array<std::uint8_t, 32>{}; }};
    auto tmpl = *build_reaction_event(kRoot, "+");
    auto a = sign_with_identity(identity, tmpl, env);
    auto b = sign_with_identity(identity, tmpl, env);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pubkey, key.public_key());
    EXPECT_EQ(a->created_at, 1700000000);
    EXPECT_EQ(a->kind, 7);
    EXPECT_TRUE(verify_event_strict(*a));
    EXPECT_EQ(*a, *b);  // pinned aux randomness gives the same signature

    // An empty randomness function means fresh randomness. The id is the same because it does not
    // cover the signature, while the signature differs.
    auto fresh = sign_with_identity(identity, tmpl, {&clock, {}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id, a->id);
    EXPECT_NE(fresh->sig, a->sig);
    EXPECT_TRUE(verify_event_strict(*fresh));

    // With no environment, the system clock supplies `created_at`. The 5-second tolerance allows
    // for the time between the two reads.
    auto now = sign_with_identity(identity, tmpl);
    ASSERT_TRUE(now);
    EXPECT_NEAR(static_cast<double>(now->created_at), static_cast<double>(platform::unix_seconds(platform::system_clock())), 5.0);
}

// A token identity stamps the principal as author and computes the id, but leaves an all-zero
// signature. `verify_event` accepts that, while the strict check rejects the Schnorr signature.
TEST(SignWithIdentity, TokenModeCarriesPrincipalAndZeroSignature) {
    const auto principal = test_key('2').public_key();
    platform::ManualClock clock42(platform::ManualClock::wall_time_point(std::chrono::seconds(42)));
    auto event = sign_with_identity(SigningIdentity::token(principal), *build_deletion_event(kRoot),
                                    {&clock42, {}});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->pubkey, principal);
    EXPECT_EQ(event->created_at, 42);
    EXPECT_TRUE(event->sig.is_zero());
    EXPECT_TRUE(event->id_matches());
    EXPECT_TRUE(verify_event(*event));
    EXPECT_EQ(to_string(verify_event_strict(*event).error()), "invalid schnorr signature");
}

// The message sets self-tagging, so the signer's `p` tag (given in upper case) stays, giving h
// plus two p tags. The frame does not set it, so every `p` equal to the signer's key, in any case,
// is dropped while the `agent` tag and the other `p` stay. Both identity modes behave the same.
TEST(SignWithIdentity, SelfTaggingDecidesWhetherTheSignersPTagStays) {
    const auto key = test_key('3');
    const std::string self = key.public_key().to_hex();
    std::string upper_self = self;
    for (auto& c : upper_self) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& identity : {SigningIdentity::key(key), SigningIdentity::token(key.public_key())}) {
        SCOPED_TRACE(identity.is_token() ? "token" : "key");
        auto kept = sign_with_identity(identity, *message("", {upper_self, "other"}));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->tags.size(), 3u);

        EventTemplate frame{24200, "x", {{"p", self}, {"p", upper_self}, {"agent", self}, {"p", "other"}}, false};
        auto dropped = sign_with_identity(identity, frame);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(dropped->tags, (Tags{{"agent", self}, {"p", "other"}}));
    }
}

TEST(SignWithIdentity, FailuresAreSignErrors) {
    // A lone 0xff byte is not valid UTF-8, and it makes key signing fail with the SigningFailed
    // prefix.
    EventTemplate bad{9, std::string("\xff"), {}, true};
    auto r = sign_with_identity(SigningIdentity::key(test_key('4')), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(to_string(r.error()).starts_with("signing failed: ")) << to_string(r.error());
    EXPECT_EQ(to_string(SignError{SignError::Kind::KeyAuthRequired, "NIP-98"}),
              "NIP-98 requires key-based auth; it is unavailable with a bearer token");
    EXPECT_EQ(to_string(SignError{SignError::Kind::SigningFailed, "boom"}), "signing failed: boom");
}
