/*
 * Checks nostr keys, NIP-19 encodings, event serialization, signing, parsing and the auth-event
 * helpers, using nostr-events.vectors.json and hand-built cases. Vector tests read the "keys",
 * "valid_events" and "invalid_events" arrays through vectors() and compare each form with the
 * vector's fields. Event tests run text through parse_event and to_json and back, and run
 * UnsignedEvent through sign_event and verify. A change to the canonical serialization or to the
 * member order therefore fails several tests at once. Error tests match a fragment of each
 * message, so those words must stay in the messages.
 */
#include "vectors.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;
using namespace zorv::platform::nostr;

namespace {

std::string compact(const boost::json::value& v) { return boost::json::serialize(v); }

// The vector's event written back as compact JSON in the order to_json uses.
std::string ordered_json(const boost::json::object& e) {
    boost::json::object o;
    // Copies the seven members in to_json's order, because boost::json keeps insertion order when
    // serializing; at() throws if the vector lacks one.
    for (auto k : {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}) o[k] = e.at(k);
    return compact(o);
}

const boost::json::value& vectors() {
    // The function-local static reads and parses the file on the first call only, and every test
    // here shares the result; a parse failure throws from whichever test calls first.
    static const auto v = load_vectors("nostr-events.vectors.json");
    return v;
}

}  // namespace

TEST(NostrKeys, VectorKeysAndNip19BothWays) {
    for (const auto& k : vectors().at("keys").as_array()) {
        SCOPED_TRACE(str(k.at("public_key")));
        auto sk = SecretKey::from_hex(str(k.at("secret_key"))).value();
        EXPECT_EQ(sk.public_key().to_hex(), str(k.at("public_key")));
        EXPECT_EQ(sk.to_nsec().expose(), str(k.at("nsec")));
        EXPECT_EQ(sk.expose_hex().expose(), str(k.at("secret_key")));
        EXPECT_EQ(to_npub(sk.public_key()), str(k.at("npub")));
        EXPECT_EQ(parse_npub(str(k.at("npub"))).value(), sk.public_key());
        EXPECT_EQ(SecretKey::from_nsec(str(k.at("nsec"))).value().public_key(), sk.public_key());
        EXPECT_EQ(SecretKey::parse(str(k.at("nsec"))).value().public_key(), sk.public_key());
        EXPECT_EQ(parse_public_key(str(k.at("npub"))).value(), sk.public_key());
        EXPECT_EQ(parse_public_key(str(k.at("public_key"))).value(), sk.public_key());
        auto note = parse_note(str(k.at("note"))).value();
        EXPECT_EQ(to_note(note), str(k.at("note")));
        // Upper case is a valid bech32 form too.
        std::string upper = str(k.at("npub"));
        // Casting to unsigned char keeps std::toupper defined for bytes above 0x7F; the whole
        // string is upper-cased, which differs from the mixed-case error case.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(parse_npub(upper).value(), sk.public_key());
    }
}

TEST(NostrKeys, Nip19ErrorsNameTheFault) {
    const auto& k = vectors().at("keys").as_array()[0];
    std::string npub = str(k.at("npub"));
    std::string nsec = str(k.at("nsec"));
    struct Case {
        std::string input;
        std::string_view error_part;
    };
    std::string flipped = npub;
    // 'q' and 'p' are both bech32 characters, so the swapped string still decodes and only the
    // checksum catches the change.
    flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
    std::string mixed = npub;
    // The search starts at index 5, past "npub1", and upper-cases just one data letter, which
    // makes a mixed-case string.
    auto letter = mixed.find_first_of("abcdefghijklmnopqrstuvwxyz", 5);
    mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
    // Dropping the last character breaks the checksum, 'b' at index 10 is outside the bech32
    // alphabet, and the empty string and "npubbbbbb" lack a '1' separator.
    const Case cases[] = {
        {nsec, "prefix: expected npub, got nsec"},
        {flipped, "checksum"},
        {npub.substr(0, npub.size() - 1), "checksum"},
        {"npub1", "too short"},
        {"npub1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnenctv", "length: expected 32 bytes, got 33"},
        {"npubbbbbb", "separator"},
        {mixed, "mixed case"},
        {npub.substr(0, 10) + "b" + npub.substr(11), "character"},
        {"", "separator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_npub(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
    // A well-formed bech32 string of the right prefix but 20 bytes of data.
    auto r = parse_note("note1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnh3vrs4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid note length: expected 32 bytes, got 20");
    // nsec errors never show key material.
    auto bad_nsec = SecretKey::from_nsec(npub);
    ASSERT_FALSE(bad_nsec.has_value());
    EXPECT_EQ(bad_nsec.error().message.find(npub.substr(5)), std::string::npos);
}

// The all-zero key and the first long hex value are refused while the value one below is accepted,
// which pins the top of the range; parse takes upper-case hex but refuses other text and 63
// characters.
TEST(NostrKeys, SecretKeyRangeAndForms) {
    EXPECT_FALSE(SecretKey::from_hex(std::string(64, '0')).has_value());
    EXPECT_FALSE(SecretKey::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141").has_value());
    EXPECT_TRUE(SecretKey::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140").has_value());
    EXPECT_TRUE(SecretKey::parse("32D57E4895F040CC7BEE37FB99C7B0C50B483CE4A12E5BAB07A1F3316002F1AE").has_value());
    EXPECT_FALSE(SecretKey::parse("not a key").has_value());
    EXPECT_FALSE(SecretKey::parse(std::string(63, '1')).has_value());
    auto a = SecretKey::generate().value();
    auto b = SecretKey::generate().value();
    EXPECT_NE(a.public_key(), b.public_key());
    EXPECT_TRUE(is_valid_public_key(a.public_key()));
    EXPECT_FALSE(is_valid_public_key(PublicKey{}));
}

TEST(NostrEvents, ValidVectorsRecomputeVerifyAndRoundTrip) {
    for (const auto& v : vectors().at("valid_events").as_array()) {
        const auto& e = v.at("event").as_object();
        SCOPED_TRACE(str(e.at("id")));
        auto text = compact(e);
        auto event = parse_event(text).value();
        EXPECT_EQ(event.id.to_hex(), str(e.at("id")));
        EXPECT_TRUE(event.id_matches());
        EXPECT_TRUE(event.verify().has_value()) << event.verify().error().message;
        EXPECT_TRUE(parse_and_verify_event(text).has_value());
        EXPECT_EQ(to_json(event), ordered_json(e));
        // Re-signing the same fields with the vector's key gives the same id and a valid signature.
        auto key = SecretKey::from_hex(str(v.at("secret_key"))).value();
        // Rebuilding the fields as an UnsignedEvent must give the parsed id, so compute_id and the
        // parser agree on the canonical form.
        UnsignedEvent draft{event.pubkey, event.created_at, event.kind, event.tags, event.content};
        EXPECT_EQ(draft.compute_id(), event.id);
        // Only the id is compared with the vector after signing: without an aux array the
        // signature differs from call to call, as SignWithPinnedAuxIsDeterministic shows.
        auto signed_event = sign_event(draft, key).value();
        EXPECT_EQ(signed_event.id, event.id);
        EXPECT_TRUE(signed_event.verify().has_value());
    }
}

// Tampered vectors still parse, because parse_event checks form only. A tampered "sig" keeps the
// id matching and fails at the signature. Any other tampered field changes the id, and verify
// reports that id mismatch.
TEST(NostrEvents, TamperedVectorsFail) {
    for (const auto& v : vectors().at("invalid_events").as_array()) {
        const auto& e = v.at("event").as_object();
        SCOPED_TRACE(str(v.at("tampered")));
        auto event = parse_event(compact(e)).value();
        EXPECT_FALSE(event.verify().has_value());
        EXPECT_FALSE(parse_and_verify_event(compact(e)).has_value());
        if (str(v.at("tampered")) == "sig") {
            EXPECT_TRUE(event.id_matches());
            EXPECT_EQ(event.verify().error().message, "invalid schnorr signature");
        } else {
            EXPECT_FALSE(event.id_matches());
            EXPECT_TRUE(event.verify().error().message.starts_with("invalid event id: computed "));
        }
    }
}

TEST(NostrEvents, CanonicalEscaping) {
    PublicKey pk = PublicKey::from_hex(std::string(64, 'a')).value();
    Tags tags{{"t", "a\"b\\c"}, {"x"}};
    std::string content = "\x01\b\t\n\f\r\x1f\x7f\xc3\xbc \xf0\x9f\x8d\x95 \xe2\x80\xa8/";
    EXPECT_EQ(canonical_serialization(pk, 1700000000, 1, tags, content),
              "[0,\"" + std::string(64, 'a') +
                  "\",1700000000,1,[[\"t\",\"a\\\"b\\\\c\"],[\"x\"]],\"\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\xc3\xbc "
                  "\xf0\x9f\x8d\x95 \xe2\x80\xa8/\"]");
    EXPECT_EQ(canonical_serialization(pk, 0, 0, {}, ""), "[0,\"" + std::string(64, 'a') + "\",0,0,[],\"\"]");
}

TEST(NostrEvents, IdIsTheHashOfTheCanonicalTextAtAnyLength) {
    PublicKey pk = PublicKey::from_hex(std::string(64, 'a')).value();
    for (std::size_t length : {0, 1, 2000, 2047, 2048, 2049, 4095, 4096, 10000, 100000}) {
        SCOPED_TRACE(length);
        std::string content(length, 'x');
        // At i=0 the even index gives '\n', and at i=97 the odd index gives '"'; each escapes to
        // two bytes, which shifts the canonical length around 2048 and 4096.
        for (std::size_t i = 0; i < length; i += 97) content[i] = i % 2 ? '"' : '\n';  // escapes change the length
        const Tags tags{{"t", std::string(length / 3, 'y')}, {"e", "z"}};
        EXPECT_EQ(compute_event_id(pk, 1700000000, 1, tags, content).bytes,
                  sha256(canonical_serialization(pk, 1700000000, 1, tags, content)));
    }
}

TEST(NostrEvents, SignWithPinnedAuxIsDeterministic) {
    auto key = SecretKey::generate().value();
    // The draft holds PublicKey{}, but the signed event carries the key's public key, so
    // sign_event sets pubkey itself.
    UnsignedEvent draft{PublicKey{}, 1700000000, 9, {{"h", "x"}}, "hello"};
    std::array<std::uint8_t, 32> aux{};
    auto a = sign_event(draft, key, aux).value();
    auto b = sign_event(draft, key, aux).value();
    EXPECT_EQ(a.sig, b.sig);
    EXPECT_EQ(a.pubkey, key.public_key());
    auto c = sign_event(draft, key).value();
    EXPECT_NE(a.sig, c.sig);
    EXPECT_TRUE(c.verify().has_value());
    // Signing refuses content that is not UTF-8 (a lone 0xFF) and a tag with no elements, just as
    // parse_event refuses them.
    EXPECT_FALSE(sign_event(UnsignedEvent{PublicKey{}, 1, 1, {}, "\xff"}, key).has_value());
    EXPECT_FALSE(sign_event(UnsignedEvent{PublicKey{}, 1, 1, {{}}, ""}, key).has_value());

    // The zero-signature event's id still matches its fields, and verify reports the PublicKey{}
    // pubkey rather than the signature.
    auto zero = draft.with_zero_signature();
    EXPECT_TRUE(zero.sig.is_zero());
    EXPECT_TRUE(zero.id_matches());
    EXPECT_EQ(zero.verify().error().message, "invalid public key");
}

struct ParseCase {
    std::string_view json;
    std::string_view error;
};

// Hex fields must be lower-case and of fixed length, and created_at a non-negative integer in
// range. kind must stay below 65536, tags must be arrays of non-empty string arrays, and content a
// string. Duplicate members and trailing text are refused.
TEST(NostrEvents, ParseRefusesBadFields) {
    const std::string id(64, 'a'), pk(64, 'b'), sig(128, 'c');
    // ev wraps the given middle members between fixed id, pubkey and sig values; nothing checks
    // that they belong together, so base parses.
    auto ev = [&](std::string_view fields) {
        return "{\"id\":\"" + id + "\",\"pubkey\":\"" + pk + "\"," + std::string(fields) + ",\"sig\":\"" + sig + "\"}";
    };
    const std::string base = ev("\"created_at\":1,\"kind\":1,\"tags\":[],\"content\":\"\"");
    ASSERT_TRUE(parse_event(base).has_value());
    // Unknown fields of any shape are skipped.
    auto extra = parse_event(ev("\"created_at\":1,\"x\":{\"a\":[1,{\"b\":null}]},\"kind\":1,\"tags\":[[\"e\",\"1\"]],"
                                "\"content\":\"c\",\"y\":[[]]"));
    ASSERT_TRUE(extra.has_value()) << extra.error().message;
    EXPECT_EQ(extra->tags, (Tags{{"e", "1"}}));
    EXPECT_EQ(extra->content, "c");

    // The single-member objects fail on that member's format rather than on a missing field, and a
    // raw 0xFF in content is refused as invalid JSON.
    const std::pair<std::string, std::string_view> cases[] = {
        {"[]", "not an object"},
        {"\"x\"", "not an object"},
        {"", "invalid event JSON"},
        {base + "x", "trailing"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[]"), "missing event field \"content\""},
        {ev("\"created_at\":-1,\"kind\":1,\"tags\":[],\"content\":\"\""), "created_at"},
        {ev("\"created_at\":1.5,\"kind\":1,\"tags\":[],\"content\":\"\""), "created_at"},
        {ev("\"created_at\":\"1\",\"kind\":1,\"tags\":[],\"content\":\"\""), "created_at"},
        {ev("\"created_at\":18446744073709551615,\"kind\":1,\"tags\":[],\"content\":\"\""), "created_at"},
        {ev("\"created_at\":1,\"kind\":65536,\"tags\":[],\"content\":\"\""), "kind"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[\"e\"],\"content\":\"\""), "tags"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[[]],\"content\":\"\""), "empty tag"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[[1]],\"content\":\"\""), "tags"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[[[\"e\"]]],\"content\":\"\""), "tags"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":{},\"content\":\"\""), "tags"},
        {ev("\"created_at\":1,\"kind\":1,\"tags\":[],\"content\":null"), "content"},
        {ev("\"created_at\":1,\"kind\":1,\"kind\":2,\"tags\":[],\"content\":\"\""), "duplicate event field \"kind\""},
        {"{\"id\":\"" + std::string(64, 'A') + "\"}", "\"id\": expected 64 lower-case hex"},
        {"{\"pubkey\":\"" + std::string(62, 'a') + "\"}", "\"pubkey\""},
        {"{\"sig\":\"" + std::string(64, 'a') + "\"}", "\"sig\": expected 128"},
        {"{\"content\":\"\xff\"}", "invalid event JSON"},
    };
    for (const auto& [json, error] : cases) {
        SCOPED_TRACE(json);
        auto r = parse_event(json);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find(error), std::string::npos) << r.error().message;
    }
}

TEST(NostrEvents, LeadingEventIsTheObjectAtTheStartWithOnlyTheEventMembers) {
    auto event = sign_event(UnsignedEvent{PublicKey{}, 1700000000, 9, {{"h", "x"}}, "hi"}, SecretKey::generate().value()).value();
    const auto object = to_json(event);
    const auto text = object + " ,\"more\"]";
    // parse_leading_event reads one event object from the start of text and reports the bytes it
    // took in used, so it must stop at the object's end.
    auto leading = parse_leading_event(text);
    ASSERT_TRUE(leading.has_value()) << leading.error().message;
    EXPECT_EQ(leading->event, event);
    ASSERT_GE(leading->used, object.size());  // spaces after the object may count as taken
    EXPECT_EQ(text.substr(text.find_first_not_of(' ', leading->used)), ",\"more\"]");

    // The refused inputs are an extra member (which parse_event would skip), an object without
    // "sig", and the first 40 bytes, which end inside the id string.
    const std::string refused[] = {
        "{\"seen_on\":[]," + object.substr(1),  // another member
        object.substr(0, object.find(",\"sig\"")) + "}",
        object.substr(0, 40),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_leading_event(text).has_value());
    }
}

TEST(NostrEvents, ParseUnescapesStrings) {
    const std::string id(64, 'a'), pk(64, 'b'), sig(128, 'c');
    std::string json = "{\"id\":\"" + id + "\",\"pubkey\":\"" + pk +
                       "\",\"created_at\":1,\"kind\":1,\"tags\":[[\"t\",\"\\u00fc\\n\",\"\"],[\"p\"]],"
                       "\"content\":\"a\\\"b\\\\c\\ud83c\\udf55\\/\",\"sig\":\"" + sig + "\"}";
    auto e = parse_event(json).value();
    EXPECT_EQ(e.content, "a\"b\\c\xf0\x9f\x8d\x95/");
    EXPECT_EQ(e.tags, (Tags{{"t", "\xc3\xbc\n", ""}, {"p"}}));
    // A tag that holds only its name, such as {"p"}, has no value, which gives nullopt.
    EXPECT_EQ(e.first_tag_value("t"), "\xc3\xbc\n");
    EXPECT_EQ(e.first_tag_value("p"), std::nullopt);
    // Written back, the event parses to the same fields.
    EXPECT_EQ(parse_event(to_json(e)).value(), e);
}

// By default the draft has kind 22242, empty content, and the challenge tag before the relay tag.
// AuthTagOrder::RelayFirst swaps those two, and extra tags follow both.
TEST(NostrAuth, Nip42Event) {
    auto key = SecretKey::generate().value();
    auto draft = nip42_auth_event(key.public_key(), "wss://relay.example/", "chal", 1700000000);
    EXPECT_EQ(draft.kind, 22242);
    EXPECT_EQ(draft.content, "");
    EXPECT_EQ(draft.tags, (Tags{{"challenge", "chal"}, {"relay", "wss://relay.example/"}}));
    auto with_auth = nip42_auth_event(key.public_key(), "wss://r", "c", 1, AuthTagOrder::RelayFirst,
                                      {{"auth", "o", "k=1", "s"}});
    EXPECT_EQ(with_auth.tags, (Tags{{"relay", "wss://r"}, {"challenge", "c"}, {"auth", "o", "k=1", "s"}}));
    EXPECT_TRUE(sign_event(draft, key).value().verify().has_value());
}

TEST(NostrAuth, Nip98EventAndHeader) {
    auto key = SecretKey::generate().value();
    // The empty payload still yields a payload tag with a hash value, while the GET request's
    // std::nullopt nonce and payload give neither tag; extra tags come last.
    HttpAuthRequest req{"https://relay.example/query", "POST", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11", "", {}};
    auto draft = nip98_auth_event(key.public_key(), req, 1700000000);
    EXPECT_EQ(draft.kind, 27235);
    EXPECT_EQ(draft.tags, (Tags{{"u", "https://relay.example/query"},
                                {"method", "POST"},
                                {"nonce", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11"},
                                {"payload", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
    HttpAuthRequest get{"https://h/x", "GET", std::nullopt, std::nullopt, {{"auth", "a", "b", "c"}}};
    EXPECT_EQ(nip98_auth_event(key.public_key(), get, 1).tags,
              (Tags{{"u", "https://h/x"}, {"method", "GET"}, {"auth", "a", "b", "c"}}));

    auto event = sign_event(draft, key).value();
    auto header = nip98_authorization_header(event);
    ASSERT_TRUE(header.starts_with("Nostr "));
    auto decoded = base64_decode(std::string_view(header).substr(6)).value();
    std::string json(decoded.begin(), decoded.end());
    EXPECT_EQ(json, to_json(event));
    // The header's JSON is exactly to_json's text, id first and then pubkey.
    EXPECT_TRUE(json.starts_with("{\"id\":\"" + event.id.to_hex() + "\",\"pubkey\":"));
    EXPECT_TRUE(parse_and_verify_event(json).has_value());
}
