/*
 * Tests event verification against a file of known test vectors: the lenient and strict checks,
 * the NIP-10 thread markers and the host keys derived from relay addresses. Events from the vector
 * file are parsed with the same parser used for incoming text and then checked with both
 * verifiers. The verify_event results are compared as booleans, and the strict results as exact
 * error texts.
 */
#include <zorv/core/verify.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <zorv/platform/json.hpp>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace json = zorv::platform::json;

namespace {

// The file holds "valid_events" and "invalid_events" arrays; each invalid entry has a "tampered"
// field naming what was changed.
json::object load_vectors() {
    std::ifstream in(std::string(ZORV_TESTDATA_DIR) + "/nostr-events.vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    auto value = json::parse(text.str());
    EXPECT_TRUE(value) << value.error().message;
    return value->as_object();
}

// Writes the entry's "event" object back to compact text and parses it with parse_event, so the
// vectors go through the same parser as received events.
nostr::Event event_of(const json::value& entry) {
    auto event = nostr::parse_event(json::write_compact(entry.as_object().at("event")));
    EXPECT_TRUE(event) << event.error().message;
    return *event;
}

// Gives "" when strict verification passes, otherwise the error text.
std::string strict_text(const nostr::Event& e) {
    auto r = verify_event_strict(e);
    return r ? std::string() : to_string(r.error());
}

}  // namespace

// For valid events, the recomputed id must equal the stored id, and both checks must pass. For
// invalid events, the lenient check fails. A tampered signature gives the signature error; any
// other change gives an id mismatch that shows the computed and stored ids.
TEST(VerifyEvent, KnownVectorsVerifyAndTamperedOnesFail) {
    const auto vectors = load_vectors();
    const auto& valid = vectors.at("valid_events").as_array();
    ASSERT_FALSE(valid.empty());
    for (const auto& entry : valid) {
        const auto event = event_of(entry);
        SCOPED_TRACE(event.id.to_hex());
        EXPECT_EQ(nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content),
                  event.id);
        EXPECT_TRUE(verify_event(event));
        EXPECT_EQ(strict_text(event), "");
    }
    for (const auto& entry : vectors.at("invalid_events").as_array()) {
        const auto event = event_of(entry);
        const std::string tampered(entry.as_object().at("tampered").as_string());
        SCOPED_TRACE(tampered);
        EXPECT_FALSE(verify_event(event));
        if (tampered == "sig") {
            EXPECT_EQ(strict_text(event), "invalid schnorr signature");
        } else {
            const auto computed =
                nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
            EXPECT_EQ(strict_text(event),
                      "invalid event id: computed " + computed.to_hex() + ", got " + event.id.to_hex());
        }
    }
}

// A default-constructed signature passes the lenient check but not the strict one, which reports
// it as an invalid signature.
TEST(VerifyEvent, ZeroSignatureIsLenientOnly) {
    auto event = event_of(load_vectors().at("valid_events").as_array()[0]);
    event.sig = nostr::Signature{};
    EXPECT_TRUE(verify_event(event));
    EXPECT_EQ(strict_text(event), "invalid schnorr signature");

    event.content = "altered";
    EXPECT_FALSE(verify_event(event));  // the id is checked before the zero-signature exemption
}

// Uses a public key of 64 'f' digits, which this test treats as not on the curve.
TEST(VerifyEvent, PublicKeyOffTheCurve) {
    nostr::UnsignedEvent draft{*nostr::PublicKey::from_hex(std::string(64, 'f')), 1, 1, {}, "x"};
    auto event = draft.with_zero_signature();
    EXPECT_TRUE(verify_event(event));  // zero signature: no key test at all
    // With any nonzero byte the signature is really checked, and both checks fail with the
    // signature message.
    event.sig.bytes[0] = 1;
    EXPECT_FALSE(verify_event(event));
    EXPECT_EQ(strict_text(event), "invalid schnorr signature");
}

// A position is built only from "e" tags that have a fourth element "root" or "reply", exactly in
// that lowercase form, and a 64-digit hex id, whose case is kept. A lone reply gives both root and
// reply as that id. A lone root gives nothing. When several replies appear, the last one wins, and
// relay hints are ignored.
TEST(ThreadPosition, MarkedTagsOnly) {
    const std::string x(64, 'a'), r(64, 'b'), y(64, 'c'), upper(64, 'D');
    struct Case {
        const char* name;
        nostr::Tags tags;
        std::optional<ThreadPosition> position;
    };
    const std::vector<Case> cases = {
        {"lone root", {{"e", r, "", "root"}}, std::nullopt},
        {"lone reply", {{"e", x, "", "reply"}}, ThreadPosition{x, x}},
        {"root then reply", {{"e", r, "", "root"}, {"e", x, "", "reply"}}, ThreadPosition{r, x}},
        {"reply then root", {{"e", x, "wss://r", "reply"}, {"e", r, "", "root"}}, ThreadPosition{r, x}},
        {"last reply wins", {{"e", x, "", "reply"}, {"e", y, "", "reply"}}, ThreadPosition{y, y}},
        {"three texts never count", {{"e", x, ""}, {"e", y}}, std::nullopt},
        {"63 hex", {{"e", x.substr(1), "", "reply"}}, std::nullopt},
        {"non hex", {{"e", std::string(63, 'a') + "g", "", "reply"}}, std::nullopt},
        {"other markers", {{"e", x, "", "mention"}, {"E", y, "", "reply"}, {"e", y, "", "Reply"}}, std::nullopt},
        {"upper case kept", {{"e", upper, "", "reply"}, {"q", x}}, ThreadPosition{upper, upper}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Labels any failure with the case's name.
        EXPECT_EQ(thread_position(nip10_thread_markers(c.tags)), c.position);
    }
}

// Trims whitespace, Unicode spaces (U+00A0, U+2003) included, lowercases and drops a trailing dot.
// The port after the last colon is dropped only when it is 443 or 80, so "h:443:80" becomes
// "h:443", and "host:80." keeps its port but loses the dot.
TEST(HostKeys, NormalizeHostKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Relay.Example.COM:443 ", "relay.example.com"},
        {"host:80.", "host:80"},
        {"host.:80", "host"},
        {"host:8443", "host:8443"},
        {":443", ""},
        {"", ""},
        {"\u00a0h\u2003", "h"},
        {"h:443:80", "h:443"},
        {"H:8080", "h:8080"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(normalize_host_key(in), out);
    }
}

// Parses the text as a URL, accepting backslashes, hex and short IPv4 forms, compressed IPv6, IDNA
// punycode and percent-decoding. It drops credentials, path and query, then normalises as above,
// removing port 443 or 80 whatever the scheme. Bare hosts, unparsable text, empty or bad hosts and
// ports, mailto and file URLs all give "".
TEST(HostKeys, UrlHostKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://Relay.Example.COM", "relay.example.com"},
        {"wss://relay.example.com:443", "relay.example.com"},
        {"wss://relay.example.com:443/path?q#f", "relay.example.com"},
        {"ws://h:443", "h"},
        {"ws://h:80", "h"},
        {"wss://h:80", "h"},  // 80 is kept by the parser for wss, then dropped by the normaliser
        {"ws://h:3000", "h:3000"},
        {"ws://127.0.0.1:3000", "127.0.0.1:3000"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"ws://[::1]:7777", "[::1]:7777"},
        {"ws://[0:0:0:0:0:0:0:1]", "[::1]"},
        {"https://user:pw@Example.com:8443/x", "example.com:8443"},
        {"  wss://h.example./  ", "h.example"},
        {"WSS:\\\\h\\x", "h"},
        {"ws://h:", "h"},
        {"relay.example.com", ""},
        {"not a url", ""},
        {"ws://", ""},
        {"ws://:3000", ""},
        {"ws://h:99999", ""},
        {"ws://h:x", ""},
        {"ws://1.2.3.256", ""},
        {"ws://[::1", ""},
        {"ws://bad host", ""},
        {"mailto:someone@example.com", ""},
        {"foo://Opaque.Host:99/x", "opaque.host:99"},
        {"wss://RÉLAY.example/x", "xn--rlay-bpa.example"},
        {"wss://Bücher.example:443/", "xn--bcher-kva.example"},
        {"ws://127.1", "127.0.0.1"},
        {"wss://a%41.com", "aa.com"},
        {"file:///x/y", ""},
        {"file://127.0.0.1:3000/x", ""},
    };
    for (const auto& [in, out] : cases) {
        // Labels any failure with the input URL.
        SCOPED_TRACE(in);
        EXPECT_EQ(url_host_key(in), out);
    }
}
