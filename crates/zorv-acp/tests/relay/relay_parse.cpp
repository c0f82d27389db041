// Reading relay frames, the error texts and their retry verdicts, and the small rules every ladder
// and queue of the relay connection shares.
#include "support/relay_support.hpp"

#include <set>

#include <boost/asio/error.hpp>

#include <cstdlib>

namespace zorv::acp::test {
namespace {

// OK defaults to not accepted with an empty message. The string "true" does not count as a
// boolean, so it reads as false. Extra elements are ignored, a missing or non-string NOTICE
// message becomes empty, and trailing whitespace is accepted. Type names are case-sensitive. A
// frame of the wrong shape is echoed back compactly after "Unexpected message: ".
TEST(RelayMessage, ParsesEachFrameTypeAndItsDefaults) {
    struct Case {
        std::string_view frame;
        std::string_view expect;  // "type|field|field" or "error:<display text>"
    } cases[] = {
        {R"(["OK","x"])", "OK|x|false|"},
        {R"(["OK","x","true","m"])", "OK|x|false|m"},
        {R"(["OK","x",true,"fine",9])", "OK|x|true|fine"},
        {R"(["EOSE","s"])", "EOSE|s"},
        {R"(["CLOSED","s"])", "CLOSED|s|"},
        {R"(["NOTICE"])", "NOTICE|"},
        {R"(["NOTICE",5])", "NOTICE|"},
        {R"(["AUTH","c","ignored"])", "AUTH|c"},
        {"[\"EOSE\",\"s\"] \n", "EOSE|s"},
        {R"(["ok","x",true,""])", "error:Unexpected message: unknown message type: ok"},
        {R"(["COUNT","s",{"count":1}])", "error:Unexpected message: unknown message type: COUNT"},
        {R"([])", "error:Unexpected message: []"},
        {R"([1,"x"])", "error:Unexpected message: [1,\"x\"]"},
        {R"(["EVENT","s"])", "error:Unexpected message: [\"EVENT\",\"s\"]"},
        {R"(["EVENT",1,{}])", "error:Unexpected message: [\"EVENT\",1,{}]"},
        {R"(["OK",3,true,""])", "error:Unexpected message: [\"OK\",3,true,\"\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto parsed = parse_relay_message(c.frame);
        std::string got;
        if (!parsed) {
            // Failures are rendered through relay_error_display, so successes and failures compare
            // as a single string.
            got = "error:" + relay_error_display(parsed.error());
        } else {
            // Each variant is flattened with "|" separators. Event shows only its subscription id
            // because its payload is checked in the tests below.
            std::visit(platform::overloaded{
                           [&](const relay_msg::Ok& m) { got = "OK|" + m.event_id + "|" + (m.accepted ? "true" : "false") + "|" + m.message; },
                           [&](const relay_msg::Eose& m) { got = "EOSE|" + m.subscription_id; },
                           [&](const relay_msg::Closed& m) { got = "CLOSED|" + m.subscription_id + "|" + m.message; },
                           [&](const relay_msg::Notice& m) { got = "NOTICE|" + m.message; },
                           [&](const relay_msg::Auth& m) { got = "AUTH|" + m.challenge; },
                           [&](const relay_msg::Event& m) { got = "EVENT|" + m.subscription_id; },
                       },
                       *parsed);
        }
        EXPECT_EQ(got, c.expect);
    }
}

// Trailing bytes after a valid array, a top-level object, plain text and an EVENT whose object is
// not a valid event all fail as Kind::Json. By contrast, ["EVENT","s"] is a shape error.
TEST(RelayMessage, JsonFailuresAreJsonErrors) {
    for (std::string_view frame : {R"(["EOSE","s"]x)", R"({"a":1})", "not json", R"(["EVENT","s",{"id":"zz"}])"}) {
        SCOPED_TRACE(frame);
        auto parsed = parse_relay_message(frame);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, RelayError::Kind::Json);
        EXPECT_TRUE(relay_error_display(parsed.error()).starts_with("JSON error: "));
    }
}

// Control characters, non-ASCII text and escaped quotes survive parsing byte for byte, since the
// signature still verifies afterwards.
TEST(RelayMessage, ReadsAnEventWithEscapesAndNonAscii) {
    auto event = make_event(9, 1700000000, {{"h", kChannelA.to_string()}}, "tab\there \x01 ünï \"q\"");
    auto parsed = parse_relay_message(R"(["EVENT","ch-x",)" + nostr::to_json(event) + "]");
    ASSERT_TRUE(parsed);
    auto& got = std::get<relay_msg::Event>(*parsed);
    EXPECT_EQ(got.event, event);
    EXPECT_TRUE(got.event.verify());
}

// An EVENT frame read as a whole JSON document first, its event object then written out and read
// as an event: the reading every frame, in whatever shape, must agree with.
std::string read_through_document(std::string_view frame) {
    // Parses the frame as a generic document, then rewrites element 2 compactly, so the event
    // parser sees a normalized object.
    auto document = json::parse(frame);
    if (!document) return "JSON error: " + document.error().message;
    const auto& array = document->as_array();
    auto event = nostr::parse_event(json::write_compact(array.at(2)));
    if (!event) return "JSON error: " + event.error().message;
    return "EVENT|" + std::string(array.at(1).as_string()) + "|" + nostr::to_json(*event);
}

// Produces output in the same format as read_through_document, so each frame can be checked by
// plain string equality.
std::string read_as_relay_message(std::string_view frame) {
    auto parsed = parse_relay_message(frame);
    if (!parsed) return relay_error_display(parsed.error());
    const auto& event = std::get<relay_msg::Event>(*parsed);
    return "EVENT|" + event.subscription_id + "|" + nostr::to_json(event.event);
}

TEST(RelayMessage, EventFramesOfEveryShapeReadAsTheirDocumentReads) {
    const auto object = nostr::to_json(make_event(9, 1700000000, {{"h", kChannelA.to_string()}}, "say \"hi\"\n"));
    // rest starts just after the opening brace, so with_member puts the new member first in the
    // object.
    const auto rest = object.substr(1);  // after the opening brace
    auto with_member = [&](std::string member) { return "{" + member + "," + rest; };
    std::string deep = "0";
    // Wraps "0" in 70 nested arrays to give an extra member nested that deep, which both readers
    // must handle the same way.
    for (int i = 0; i < 70; ++i) deep = "[" + deep + "]";
    auto upper_id = object;
    // `{"id":"` is seven characters long, so index 7 is the first hex digit of the id, which is
    // written first.
    upper_id[7] = 'A';  // the id's first digit
    // Drops the sig member and every member written after it.
    auto missing_sig = object.substr(0, object.find(",\"sig\"")) + "}";
    // The frames vary whitespace, escapes and non-ASCII text in the subscription id. They also
    // cover an extra array element, trailing bytes, a missing closing bracket, unknown, duplicate
    // and deeply nested members, a float created_at, a missing sig, an uppercase id and an empty
    // object.
    const std::string frames[] = {
        R"(["EVENT","ch-x",)" + object + "]",
        " [ \"EVENT\" ,\n\"ch-x\" ,\t" + object + " ] \r\n",
        R"(["EVENT","ch-\u0078",)" + object + "]",
        R"(["EVENT","ch-\"q",)" + object + "]",
        "[\"EVENT\",\"ch-\xc3\xbc\"," + object + "]",
        R"(["EVENT","ch-x",)" + object + R"(,"more"])",
        R"(["EVENT","ch-x",)" + object + "] x",
        R"(["EVENT","ch-x",)" + object,
        R"(["EVENT","ch-x",)" + with_member(R"("seen_on":["wss://r"])") + "]",
        R"(["EVENT","ch-x",)" + with_member(R"("extra":{"a":1,"a":2})") + "]",
        R"(["EVENT","ch-x",)" + with_member(R"("kind":9)") + "]",
        R"(["EVENT","ch-x",)" + with_member(R"("extra":)" + deep) + "]",
        R"(["EVENT","ch-x",)" + with_member(R"("created_at":1.7e9)") + "]",
        R"(["EVENT","ch-x",)" + missing_sig + "]",
        R"(["EVENT","ch-x",)" + upper_id + "]",
        R"(["EVENT","ch-x",{}])",
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(read_as_relay_message(frame), read_through_document(frame));
    }
    // Heavy whitespace and the unknown seen_on member both read back as the plain event.
    EXPECT_EQ(read_as_relay_message(frames[1]), "EVENT|ch-x|" + object);
    EXPECT_EQ(read_as_relay_message(frames[8]), "EVENT|ch-x|" + object);
}

// The first bytes of an event past the frame limit: each of id, kind and author is named when it
// lies whole within them, in whatever order the writer put the members.
TEST(RelayMessage, TheHeadOfAnOversizedEventNamesWhatItHolds) {
    // The e tag adds a 64-character hex value that lies outside the id.
    const auto e = make_event(9, 1700000000, {{"h", kChannelA.to_string()}, {"e", std::string(64, 'd')}}, "");
    const auto id = e.id.to_hex();
    const auto author = e.pubkey.to_hex();
    // The content holds the text "id":" followed by 64 hex digits, a decoy that must not be read
    // as the event's id.
    const std::string content = R"("content":"long \"id\":\")" + std::string(64, 'e') + R"(\" and on)";
    const std::string tags = R"("tags":[["h","x"],["e",")" + std::string(64, 'd') + R"("]])";
    const std::string start = R"(["EVENT","ch-x",)";
    struct Case {
        std::string name;
        std::string prefix;
        std::string expect;  // "subscription|id|kind|author|event_at", "-" for none
    };
    const Case cases[] = {
        {"NIP-01 order", start + R"({"id":")" + id + R"(","pubkey":")" + author + R"(","created_at":1,"kind":9,)" + tags + "," + content,
         "ch-x|" + id + "|9|" + author + "|16"},
        {"id after content", start + R"({"pubkey":")" + author + R"(","created_at":1,"kind":9,)" + tags + "," + content,
         "ch-x|-|9|" + author + "|16"},
        {"author after content too", start + R"({"kind":40002,"created_at":1,)" + tags + "," + content, "ch-x|-|40002|-|16"},
        {"spaces between the tokens", R"( [ "EVENT" , "ch-x" , { "kind" : 9 , "pubkey" : ")" + author + "\" ,\n" + content,
         "ch-x|-|9|" + author + "|22"},
        {"cut in the kind", start + R"({"pubkey":")" + author + R"(","kind":12)", "ch-x|-|-|" + author + "|16"},
        {"cut in the id", start + R"({"kind":9,"id":")" + id.substr(0, 40), "ch-x|-|9|-|16"},
        {"cut in the tags", start + R"({"kind":9,"tags":[["h","x"],["id",")" + id, "ch-x|-|9|-|16"},
        {"no event yet", start, "ch-x|-|-|-|0"},
        {"an escaped subscription id", R"(["EVENT","ch-\"q",{"kind":7,"content":")", "ch-\\\"q|-|7|-|18"},
        {"an id in capitals, a negative kind", start + R"({"id":")" + std::string(64, 'A') + R"(","kind":-9,"content":")",
         "ch-x|-|-|-|16"},
        {"a notice", R"(["NOTICE",")" + std::string(100, 'n'), "-|-|-|-|0"},
        {"not JSON", std::string(100, '{'), "-|-|-|-|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // event_at is the offset of the event object's opening brace. In start, [ plus "EVENT"
        // plus a comma take 9 bytes and "ch-x" plus a comma take 7, giving 16. In the escaped case
        // it is 18, and it is 0 when no object has begun. Ids, kinds and authors are taken only
        // when whole and outside strings and tags. A kind cut short, an id in capitals and a
        // negative kind are all left out. The subscription id is kept as written, backslash
        // included.
        const auto head = read_oversized_head(c.prefix);
        // Shows a missing value as "-", strings as they are and numbers through to_string.
        const auto shown = [](const auto& v) {
            if (!v) return std::string("-");
            if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
            else return std::to_string(*v);
        };
        EXPECT_EQ(shown(head.subscription_id) + "|" + shown(head.event_id) + "|" + shown(head.kind) + "|" + shown(head.author) +
                      "|" + std::to_string(head.event_at),
                  c.expect);
    }
}

// Only the first "retry in" counts, and digits must follow it, so "retry in x, retry in 4" gives
// nothing. Digits stop at the first non-digit, as in 7s giving 7. The largest uint64 is accepted,
// and one more overflows to nothing.
TEST(RelayMessage, RetryInSeconds) {
    struct Case {
        std::string_view reason;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {"rate-limited: slow down, retry in 30", 30},
        {"rate-limited: retry in 7s please", 7},
        {"rate-limited: retry in x, retry in 4", std::nullopt},
        {"rate-limited: no hint", std::nullopt},
        {"rate-limited: retry in 18446744073709551615", 18446744073709551615ull},
        {"rate-limited: retry in 18446744073709551616", std::nullopt},
        {"rate-limited: retry in", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(parse_retry_in_secs(c.reason), c.secs);
    }
}

// The message is always "x", so every display below reads "WebSocket error: x". Status and TLS
// kind default to 0 and Other.
RelayError ws_error(platform::WebSocketError::Kind kind, unsigned status = 0,
                    platform::TlsFailureKind tls = platform::TlsFailureKind::Other) {
    platform::WebSocketError e;
    e.kind = kind;
    e.http_status = status;
    e.tls = tls;
    e.message = "x";
    return RelayError::web_socket(e);
}

// I/O, lookup, incomplete handshakes and TLS handshakes of kind Other are retried, while named TLS
// failures, setup, size, URL, HTTP format and protocol errors are terminal. A declined upgrade is
// retried for 408, 429 and 500 through 599, and is terminal for 401, 404 and 600. An auth reason
// starting "Error:" or "restricted:" is terminal, but one with leading spaces is not.
TEST(RelayError, DisplayTextsAndTerminalVerdicts) {
    using K = platform::WebSocketError::Kind;
    using T = platform::TlsFailureKind;
    struct Case {
        RelayError error;
        std::string_view display;
        bool terminal;
    } cases[] = {
        {ws_error(K::Io), "WebSocket error: x", false},
        {ws_error(K::Lookup), "WebSocket error: x", false},
        {ws_error(K::HandshakeIncomplete), "WebSocket error: x", false},
        {ws_error(K::TlsHandshake), "WebSocket error: x", false},
        {ws_error(K::TlsHandshake, 0, T::CertificateInvalid), "WebSocket error: x", true},
        {ws_error(K::TlsHandshake, 0, T::PeerIncompatible), "WebSocket error: x", true},
        {ws_error(K::TlsHandshake, 0, T::NoCertificate), "WebSocket error: x", true},
        {ws_error(K::TlsHandshake, 0, T::CrlInvalid), "WebSocket error: x", true},
        {ws_error(K::TlsHandshake, 0, T::UnsupportedNameType), "WebSocket error: x", true},
        {ws_error(K::TlsSetup), "WebSocket error: x", true},
        {ws_error(K::SizeLimit), "WebSocket error: x", true},
        {ws_error(K::InvalidUrl), "WebSocket error: x", true},
        {ws_error(K::HttpFormat), "WebSocket error: x", true},
        {ws_error(K::Protocol), "WebSocket error: x", true},
        {ws_error(K::UpgradeDeclined, 401), "WebSocket error: x", true},
        {ws_error(K::UpgradeDeclined, 404), "WebSocket error: x", true},
        {ws_error(K::UpgradeDeclined, 408), "WebSocket error: x", false},
        {ws_error(K::UpgradeDeclined, 429), "WebSocket error: x", false},
        {ws_error(K::UpgradeDeclined, 500), "WebSocket error: x", false},
        {ws_error(K::UpgradeDeclined, 599), "WebSocket error: x", false},
        {ws_error(K::UpgradeDeclined, 600), "WebSocket error: x", true},
        {RelayError::json("bad"), "JSON error: bad", true},
        {RelayError::auth_failed("  error: busy"), "Auth failed:   error: busy", false},
        {RelayError::auth_failed("Error: busy"), "Auth failed: Error: busy", true},
        {RelayError::auth_failed("restricted: no"), "Auth failed: restricted: no", true},
        {RelayError::no_auth_challenge(), "No auth challenge received", false},
        {RelayError::connection_closed(), "Connection closed", false},
        {RelayError::timeout(), "Timeout", false},
        {RelayError::http("invalid relay URL: x"), "HTTP error: invalid relay URL: x", true},
        {RelayError::unexpected_message("unknown message type: COUNT"), "Unexpected message: unknown message type: COUNT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(relay_error_display(c.error), c.display);
        EXPECT_EQ(is_terminal_connect_error(c.error), c.terminal);
    }
}

// A lookup counts as DNS failure by resolver code, or with no code by its text, even inside an
// HTTP error. A timed-out lookup and an I/O error do not count.
TEST(RelayError, DnsFailuresByTextOrResolverCode) {
    auto with_code = [](boost::system::error_code code, std::string text) {
        platform::WebSocketError e;
        e.kind = platform::WebSocketError::Kind::Lookup;
        e.code = code;
        e.message = std::move(text);
        return RelayError::web_socket(e);
    };
    EXPECT_TRUE(is_dns_failure(with_code(boost::asio::error::host_not_found, "cannot resolve h: Host not found (authoritative)")));
    EXPECT_TRUE(is_dns_failure(with_code(boost::asio::error::host_not_found_try_again, "cannot resolve h: try again")));
    EXPECT_TRUE(is_dns_failure(with_code(boost::asio::error::no_data, "cannot resolve h: no data")));
    EXPECT_TRUE(is_dns_failure(with_code({}, "cannot resolve h: Name or service not known")));
    EXPECT_TRUE(is_dns_failure(RelayError::http("failed to lookup address information")));
    EXPECT_FALSE(is_dns_failure(with_code({}, "cannot resolve h: lookup timed out")));
    EXPECT_FALSE(is_dns_failure(ws_error(platform::WebSocketError::Kind::Io)));
}

// An unset or unreadable value gives 256. Unreadable here covers empty, padded, negative,
// sign-only and overflowing values. "0" is raised to 1, and a leading '+' is accepted.
TEST(RelayQueues, EventBufferSettingAndWarningThreshold) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t size;
    } cases[] = {
        {nullptr, 256}, {"0", 1},   {"+16", 16}, {"", 256},    {" 16", 256}, {"16 ", 256}, {"-1", 256},
        {"abc", 256},   {"+", 256}, {"-", 256},  {"18446744073709551616", 256}, {"4096", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) ::setenv("ZORV_ACP_EVENT_BUFFER", c.value, 1);
        else ::unsetenv("ZORV_ACP_EVENT_BUFFER");
        EXPECT_EQ(event_buffer_size(), c.size);
    }
    ::unsetenv("ZORV_ACP_EVENT_BUFFER");

    // The threshold is floor(4b/5): 5 gives 4, and 256 gives 1024/5 = 204.8, floored to 204.
    EXPECT_EQ(capacity_warning_threshold(1), 0u);
    EXPECT_EQ(capacity_warning_threshold(5), 4u);
    EXPECT_EQ(capacity_warning_threshold(256), 204u);
    const std::size_t huge = (std::size_t{1} << 63) + 3;  // 4·b overflows: the threshold must not
    // The expected value is computed in 128 bits so that the test's own arithmetic cannot
    // overflow.
    EXPECT_EQ(capacity_warning_threshold(huge), static_cast<std::size_t>((static_cast<unsigned __int128>(huge) * 4) / 5));
}

TEST(RelayJitter, FactorFromTheWallClockSubSecond) {
    platform::ManualClock clock;  // a whole second: factor 0.8
    // The factor is 0.8 + 0.4 × sub-second nanoseconds / 4294967295, which stays within [0.8,
    // 0.894).
    EXPECT_DOUBLE_EQ(jitter_factor(clock), 0.8);
    clock.set_wall_now(platform::ManualClock::kDefaultWallStart + std::chrono::nanoseconds(999'999'999));
    EXPECT_NEAR(jitter_factor(clock), 0.8 + 0.4 * 999'999'999.0 / 4294967295.0, 1e-12);
    EXPECT_LT(jitter_factor(clock), 0.894);
    // A wall time before the epoch gives the base factor 0.8.
    clock.set_wall_now(platform::Clock::wall_time_point(-std::chrono::seconds(5) + std::chrono::nanoseconds(500)));
    EXPECT_DOUBLE_EQ(jitter_factor(clock), 0.8);
    clock.set_wall_now(platform::ManualClock::kDefaultWallStart + std::chrono::nanoseconds(500'000'000));
    // Half a second in gives 0.8 + 0.4 × 0.1164 ≈ 0.8466, so 10 s becomes about 8.466 s.
    const double expected = 10.0 * (0.8 + 0.4 * 500'000'000.0 / 4294967295.0);
    EXPECT_NEAR(std::chrono::duration<double>(apply_jitter(std::chrono::seconds(10), clock)).count(), expected, 1e-6);
}

// The shared test keys: every character gives a valid key, the hex digits their familiar ones.
TEST(TestKeys, EveryCharacterGivesAValidKey) {
    std::set<std::string> publics;
    // Builds a key from each of the 256 possible characters and collects the distinct public keys.
    for (int c = 0; c < 256; ++c) publics.insert(key_of(static_cast<char>(c)).public_key().to_hex());
    EXPECT_EQ(publics.size(), 256u - 5u);  // 'A'..'E' read as 'a'..'e'
    // key_of('1') equals the secret key whose 64 hex digits are all '1'.
    EXPECT_EQ(key_of('1').public_key().to_hex(),
              nostr::SecretKey::from_hex(std::string(63, '1') + "1")->public_key().to_hex());
}

}  // namespace
}  // namespace zorv::acp::test
