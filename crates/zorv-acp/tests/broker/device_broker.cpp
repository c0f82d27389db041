// The local device broker over real loopback sockets with a raw TCP client and a scripted device
// key: request byte strings and their replies (every status, each refusal's name in its warning,
// kind and created_at at the edges of their types, Content-Length forms, segments, 8193 bytes, silence, a head that is not UTF-8), the origin rules,
// the rate window, the connection limit and the credentials' lifecycle.
#include "support/broker_support.hpp"

#include <zorv/acp/broker/device_broker.hpp>

#include <zorv/core/verify.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/raw_tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zorv::acp {
namespace {

namespace pf = platform;
using namespace testing;
namespace nostr = platform::nostr;
namespace log = platform::log;
using namespace std::chrono_literals;
using zorv::testing::raw_exchange;
using zorv::testing::RawSegment;
using zorv::testing::RawTcpConnection;

// The device key text that ScriptedKey puts into every tag it appends; ok_tag_reply() builds its
// expected reply from the same text, so the two always agree.
const std::string kKeyText = "02" + std::string(64, 'a');
// The signature that ScriptedKey puts into each tag. Like kKeyText, it is only compared as bytes
// and is never checked as a signature here.
const std::string kSignature(128, 'b');

// The exact reply bytes each accepted request is compared against. The "tag" array holds the same
// three strings that ScriptedKey appends in Mode::Tag, so any other signer result makes the
// comparison fail.
std::string ok_tag_reply() {
    return ok_reply(R"({"tag":["device",")" + kKeyText + R"(",")" + kSignature + R"("]})");
}

// A device key whose signing the test scripts: the tag appended, an error, an exception, or a copy
// without a tag.
class ScriptedKey final : public DeviceTagSigner {
public:
    // Tag appends a device tag. Fail returns an error and Throw throws; the signing test expects
    // each of these to give one matching warning and a 500. NoTag hands the event back unchanged,
    // which the test expects to give a 500 with no warning.
    enum class Mode { Tag, Fail, Throw, NoTag };
    // Atomic because the test thread changes the mode between requests while the broker's runtime
    // threads read it during signing.
    std::atomic<Mode> mode{Mode::Tag};
    // Works on a copy, because the event it receives is const. What comes back is what the broker
    // turns into its reply or into a 500.
    pf::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& event) const override {
        switch (mode.load()) {
        case Mode::Fail: return pf::fail("device key store: the disk is gone");
        case Mode::Throw: throw std::runtime_error("worker died");
        case Mode::NoTag: return event;
        case Mode::Tag: break;
        }
        // Copy first so the appended tag does not touch the caller's event. The tag is always the
        // same three strings, whatever the event holds.
        auto tagged = event;
        tagged.tags.push_back({"device", kKeyText, kSignature});
        return tagged;
    }
};

// A function-local static, so the key is parsed once and shared by every test. The dereference
// assumes the hex text parses.
const nostr::SecretKey& device_bot() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, '0') + "7");
    return k;
}

// Members are initialised in declaration order. clock, rt, logs and key must come before broker,
// because launch() uses them. port, credentials and secret are read from the broker once it is
// running.
class DeviceBrokerTest : public ::testing::Test {
protected:
    // Time moves only when a test advances or sets this clock. That keeps the freshness checks,
    // the rate window and the 5 s read deadlines deterministic.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    // Captures log records so refusals() and the signing test can read warnings and their fields
    // after each request.
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::shared_ptr<ScriptedKey> key = std::make_shared<ScriptedKey>();
    std::shared_ptr<DeviceBroker> broker = launch("ws://127.0.0.1:3000");
    std::uint16_t port = port_of(broker->address());
    // These credentials hold one of the broker's leases for the whole test. That is why the
    // lease-limit test issues only 255 more. The dereference assumes the issue succeeds.
    DeviceBrokerCredentials credentials = *issue_device_broker_credentials(broker);
    // Entry 1 of env() is the bearer secret; entry 0 is the broker URL, as the credentials test
    // checks.
    std::string secret = credentials.env().at(1).second;

    // The launch coroutine runs on rt with a 30 s bound. A failure is turned into an exception
    // because this runs inside a member initialiser, which cannot return an error.
    std::shared_ptr<DeviceBroker> launch(std::string relay_url) {
        auto launched = zorv::testing::run_within(rt, launch_device_broker(device_bot().public_key(), key, relay_url, clock), 30s);
        if (!launched) throw std::runtime_error(launched.error().message);
        return *launched;
    }
    // Wall-clock seconds of the manual clock. Every created_at is built as an offset from it, so
    // "61 s old" means now() - 61 whatever the clock reads.
    std::int64_t now() const { return pf::unix_seconds(clock); }
    // Builds the event JSON by hand so a test controls every byte. kind is a 32-bit number so
    // values such as 70000 can be sent. An empty pubkey stands for the device bot's key. Example:
    // tags {{"u","x"},{"method","GET"}} become [["u","x"],["method","GET"]], each value escaped by
    // json_string.
    std::string event(std::uint32_t kind, nostr::Tags tags, std::int64_t at_offset = 0, std::string pubkey = "") const {
        if (pubkey.empty()) pubkey = device_bot().public_key().to_hex();
        std::string tags_json = "[";
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (i) tags_json += ',';
            tags_json += '[';
            for (std::size_t j = 0; j < tags[i].size(); ++j) {
                if (j) tags_json += ',';
                tags_json += nostr::json_string(tags[i][j]);
            }
            tags_json += ']';
        }
        tags_json += ']';
        return R"({"pubkey":")" + pubkey + R"(","created_at":)" + std::to_string(now() + at_offset) + R"(,"kind":)" +
               std::to_string(kind) + R"(,"tags":)" + tags_json + R"(,"content":""})";
    }
    // A kind-27235 event whose u tag names the relay's host and port, so its origin matches.
    // at_offset moves only created_at, which is how the freshness cases are made.
    std::string nip98(std::int64_t at_offset = 0) const {
        return event(27235, {{"u", "http://127.0.0.1:3000/agents/x/status"}, {"method", "GET"}}, at_offset);
    }
    // A full POST /device-tag request whose Content-Length is the exact body size. Authorization
    // defaults to the fixture's bearer secret, so callers pass a value only to test wrong or other
    // secrets.
    std::string post(std::string_view body, std::string authorization = "") const {
        if (authorization.empty()) authorization = "Bearer " + secret;
        return "POST /device-tag HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(body);
    }
    // Collects the "refusal" field of every "device broker refused an event" record under
    // zorv_acp::device. The dereference expects every such record to carry that field.
    std::vector<std::string> refusals() const {
        std::vector<std::string> out;
        for (const auto& r : logs.find("zorv_acp::device", "device broker refused an event")) out.push_back(*r.field("refusal"));
        return out;
    }
};

TEST_F(DeviceBrokerTest, RequestsAndTheirReplies) {
    const std::string body = nip98();
    const std::string pubkey = device_bot().public_key().to_hex();
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
        std::string refusal;  // the warning's field, when one is logged
    };
    // The table shows the order of the checks. Anything but the exact POST /device-tag (upper-case
    // method, no query) is a 404. Missing or wrong credentials are a 401 with nothing logged. Only
    // then is the body judged, giving a 403 with a named refusal. The 60 s limit is inclusive both
    // ways: 60 passes, 61 is Stale.
    const Case cases[] = {
        {"tagged", post(body), ok_tag_reply(), ""},
        {"HTTP/1.0, mixed-case names, +length",
         "POST /device-tag HTTP/1.0\r\nAUTHORIZATION: bearer " + secret + "\r\ncontent-LENGTH: +" +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         ok_tag_reply(), ""},
        {"the last Authorization and Content-Length count",
         "POST /device-tag HTTP/1.1\r\nAuthorization: Bearer nope\r\nContent-Length: 1\r\nAuthorization: Bearer " + secret +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "trailing bytes",
         ok_tag_reply(), ""},
        {"GET", "GET /device-tag HTTP/1.1\r\n\r\n", k404, ""},
        {"lower-case post", "post /device-tag HTTP/1.1\r\nContent-Length: 0\r\n\r\n", k404, ""},
        {"a query", "POST /device-tag?x=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", k404, ""},
        {"no credentials, no body", "POST /device-tag HTTP/1.1\r\n\r\n", k401, ""},
        {"a wrong secret", post(body, "Bearer " + std::string(64, 'f')), k401, ""},
        {"a kind 1 event", post(event(1, {})), k403, "Kind"},
        {"a kind beyond 16 bits", post(event(70000, {})), k403, "Malformed"},
        {"another author", post(event(27235, {{"u", "http://127.0.0.1:3000/"}}, 0, std::string(64, '1'))), k403, "Author"},
        {"61 s old", post(nip98(-61)), k403, "Stale"},
        {"61 s ahead", post(nip98(61)), k403, "Stale"},
        {"60 s old", post(nip98(-60)), ok_tag_reply(), ""},
        {"60 s ahead", post(nip98(60)), ok_tag_reply(), ""},
        {"a device tag of one string", post(event(27235, {{"u", "http://127.0.0.1:3000/"}, {"device"}})), k403,
         "AlreadyTagged"},
        {"another port", post(event(27235, {{"u", "http://127.0.0.1:3001/x"}})), k403, "Origin"},
        {"NIP-42 without a relay tag", post(event(22242, {{"challenge", "c"}})), k403, "Origin"},
        {"NIP-42 to the relay", post(event(22242, {{"relay", "ws://127.0.0.1:3000/"}, {"challenge", "c"}})), ok_tag_reply(), ""},
        {"a server tag", post(event(24242, {{"server", "127.0.0.1:3000"}})), ok_tag_reply(), ""},
        {"a server tag as a URL", post(event(24242, {{"server", "http://127.0.0.1:3000"}})), k403, "Origin"},
        {"a letter after the JSON", post(body + "x"), k403, "Malformed"},
        {"white space after the JSON", post(body + "  \r\n\t"), ok_tag_reply(), ""},
        {"a body that is not UTF-8", post("{\"a\":\"\xff\"}"), k403, "Malformed"},
        {"an array", post("[]"), k403, "Malformed"},
        {"a pubkey that is no key", post(event(27235, {{"u", "http://127.0.0.1:3000/"}}, 0, "xyz")), k403, "Malformed"},
    };
    // Each case opens its own connection through raw_exchange. The logs are cleared first so
    // refusals() sees only this request's warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        EXPECT_EQ(raw_exchange(port, c.request), c.reply);
        // An empty refusal expects no refusal record at all, which is how the 401 and 404 cases
        // show that they log nothing.
        EXPECT_EQ(refusals(), c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    }
}

// The kind and created_at as numbers at the edges of their types, as text and with fractions: the
// refusal a wrong one gets names what is wrong with it.
TEST_F(DeviceBrokerTest, KindAndCreatedAtAtTheirBoundaries) {
    // Splices the kind and created_at text into the JSON unquoted and unconverted, so fractions,
    // exponents, strings and out-of-range numbers reach the broker's parser exactly as written.
    const auto body = [&](std::string kind, std::string created_at) {
        return R"({"pubkey":")" + device_bot().public_key().to_hex() + R"(","created_at":)" + created_at + R"(,"kind":)" +
               kind + R"(,"tags":[["u","http://127.0.0.1:3000/x"]],"content":""})";
    };
    // Turns an offset into the decimal text of now() + offset, e.g. at(-60) for an event one
    // minute old.
    const auto at = [&](std::int64_t offset) { return std::to_string(now() + offset); };
    struct Case {
        std::string kind;
        std::string created_at;
        std::string refusal;  // empty: tagged
    };
    // Kinds 0 and 65535 fit in 16 bits but are refused as Kind; 65536 and above, negatives,
    // fractions, exponents and strings are Malformed. For created_at, any integer up to
    // 18446744073709551615 (the uint64 maximum) reads and is only Stale. One more than that, a
    // negative value, a fraction or a string is Malformed.
    const Case cases[] = {
        {"27235", at(0), ""},
        {"0", at(0), "Kind"},
        {"65535", at(0), "Kind"},
        {"65536", at(0), "Malformed"},
        {"4294967296", at(0), "Malformed"},
        {"-1", at(0), "Malformed"},
        {"27235.5", at(0), "Malformed"},
        {"27235.0", at(0), "Malformed"},
        {"2.7235e4", at(0), "Malformed"},
        {"\"27235\"", at(0), "Malformed"},
        {"27235", "0", "Stale"},
        {"27235", "-1", "Malformed"},
        {"27235", "-5", "Malformed"},
        {"27235", at(-60), ""},
        {"27235", at(60), ""},
        {"27235", at(-61), "Stale"},
        {"27235", at(61), "Stale"},
        {"27235", "9223372036854775807", "Stale"},
        {"27235", "9223372036854775808", "Stale"},
        {"27235", "18446744073709551615", "Stale"},
        {"27235", "18446744073709551616", "Malformed"},
        {"27235", at(0) + ".5", "Malformed"},
        {"27235", "\"" + at(0) + "\"", "Malformed"},
        // The kind is judged before the time: a readable time far off does not hide a wrong kind.
        {"1", "18446744073709551615", "Kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + c.kind + ", created_at " + c.created_at);
        logs.clear();
        // No case is answered other than 200 with the tag or 403, so the refusal name is the only
        // thing that tells the failing cases apart.
        EXPECT_EQ(raw_exchange(port, post(body(c.kind, c.created_at))), c.refusal.empty() ? ok_tag_reply() : k403);
        EXPECT_EQ(refusals(), c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    }
    // Thirty seconds after the epoch, created_at 0 is fresh; one second before it is no time at all.
    clock.set_wall_now(pf::Clock::wall_time_point(std::chrono::seconds(30)));
    // With the clock at 30 s, created_at 0 is 30 s old, inside the 60 s limit, so it is tagged.
    EXPECT_EQ(raw_exchange(port, post(body("27235", "0"))), ok_tag_reply());
    logs.clear();
    // created_at -1 would be only 31 s old by arithmetic, yet it is Malformed: a negative time
    // fails on its form before any age is computed.
    EXPECT_EQ(raw_exchange(port, post(body("27235", "-1"))), k403);
    EXPECT_EQ(refusals(), std::vector<std::string>{"Malformed"});
}

// Each signing outcome other than an appended tag gives a 500. The expected warning text carries
// the store's error message or the exception's text after a fixed prefix.
TEST_F(DeviceBrokerTest, AFailedSigningIs500WithItsWarning) {
    struct Case {
        ScriptedKey::Mode mode;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {ScriptedKey::Mode::Fail, "device broker signing failed: device key store: the disk is gone"},
        {ScriptedKey::Mode::Throw, "device broker signing task failed: worker died"},
        {ScriptedKey::Mode::NoTag, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        logs.clear();
        // Set before the request, so the signer reads the new mode when the broker calls it.
        key->mode = c.mode;
        EXPECT_EQ(raw_exchange(port, post(nip98())), k500);
        // Collects warnings from every target, so a stray second warning in any module would fail
        // the comparison.
        std::vector<std::string> warnings;
        for (const auto& r : logs.records())
            if (r.level == log::Level::Warn) warnings.push_back(r.message);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST_F(DeviceBrokerTest, IncompleteRequestsEndIn400) {
    const std::string full = post(nip98());
    // Head first, the body later: answered once every byte of it is in.
    const auto split = full.find("\r\n\r\n") + 4;
    // The head, the first 10 body bytes and the rest are sent as three segments. Exactly one
    // tagged reply is expected, so the broker must wait for the full Content-Length before
    // answering.
    EXPECT_EQ(raw_exchange(port, {RawSegment{full.substr(0, split), 20ms}, RawSegment{full.substr(split, 10), 20ms},
                                  RawSegment{full.substr(split + 10), {}}}),
              ok_tag_reply());
    // Past 8192 bytes without a complete request: at once.
    EXPECT_EQ(raw_exchange(port, "POST /device-tag HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(8193, 'x')), k400);
    // A head that is not UTF-8 waits for more; the peer's end of sending ends it.
    {
        RawTcpConnection c(port);
        c.send("POST /device-tag HTTP/1.1\r\nX: \xff\r\n\r\n");
        // 50 ms of real time, with the manual clock still, shows the broker neither answers nor
        // closes on a bad head while the peer may still send.
        EXPECT_FALSE(c.readable_within(50ms));
        c.shutdown_send();
        EXPECT_EQ(c.read_to_close(), k400);
    }
    // Content-Length -1 never completes; nor does a head alone: both at 5 s.
    RawTcpConnection negative(port), silent(port);
    negative.send("POST /device-tag HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}");
    // Waits until both handlers have armed their deadline timers. Advancing earlier would let a
    // later timer start from the moved clock and never fire.
    ASSERT_TRUE(clock.wait_for_timers(2, 30s));
    clock.advance(5s);
    EXPECT_EQ(negative.read_to_close(), k400);
    EXPECT_EQ(silent.read_to_close(), k400);
}

// The 30 tagged requests and the 30 refused ones share one 60-request window, so the 61st request,
// valid as it is, gets a 429.
TEST_F(DeviceBrokerTest, SixtyRequestsPerSecretAndWindowCountingRefusedOnes) {
    // A second secret has its own counter, which is shown once the first secret is spent.
    auto other = *issue_device_broker_credentials(broker);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(raw_exchange(port, post(nip98())), ok_tag_reply()) << i;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(raw_exchange(port, post(event(1, {}))), k403) << i;
    EXPECT_EQ(raw_exchange(port, post(nip98())), k429);
    // Misrouted requests are not counted and get their own answer.
    EXPECT_EQ(raw_exchange(port, "GET /device-tag HTTP/1.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n"), k404);
    EXPECT_EQ(raw_exchange(port, post(nip98(), "Bearer " + other.env().at(1).second)), ok_tag_reply());
    // A full 60 s later the window has passed, and the same secret is served again.
    clock.advance(60s);
    EXPECT_EQ(raw_exchange(port, post(nip98())), ok_tag_reply());
}

TEST_F(DeviceBrokerTest, TheSeventeenthConnectionIsClosedWithoutAByte) {
    std::vector<RawTcpConnection> held;
    // Sixteen idle connections, each taking one handler place.
    for (int i = 0; i < 16; ++i) held.emplace_back(port);
    // Waits until all sixteen handlers are running with their read deadlines armed, so the next
    // connection meets a full broker.
    ASSERT_TRUE(clock.wait_for_timers(16, 30s));
    RawTcpConnection seventeenth(port);
    // The 17th is closed without a single byte of reply, not even a status line.
    EXPECT_EQ(seventeenth.read_to_close(), "");
    // Releases the held places: each of the sixteen hits its 5 s deadline and gets a 400.
    clock.advance(5s);
    for (auto& c : held) EXPECT_EQ(c.read_to_close(), k400);
}

TEST_F(DeviceBrokerTest, CredentialsLiveUntilReleasedAndAtMost256AtOnce) {
    // Entry 0 is the URL variable, built from the broker's bound address.
    EXPECT_EQ(credentials.env().at(0),
              (std::pair<std::string, std::string>{"ZORV_DEVICE_BROKER_URL", "http://" + broker->address()}));
    EXPECT_EQ(secret.size(), 64u);
    std::vector<BrokerLease> leases;
    // Starts at 1 because the fixture's credentials already hold one lease. 1 + 255 = 256 leases,
    // the limit.
    for (int i = 1; i < 256; ++i) leases.push_back(std::move(*broker->issue_lease()));
    // The 257th lease is refused while all 256 are held.
    EXPECT_FALSE(broker->issue_lease());
    EXPECT_EQ(raw_exchange(port, post(nip98())), ok_tag_reply());
    // Assigning empty credentials destroys the fixture's old ones, which releases their lease.
    // Their secret then stops working and a place opens for a new lease.
    credentials = DeviceBrokerCredentials({}, nullptr, 0);  // ours released
    EXPECT_EQ(raw_exchange(port, post(nip98())), k401);
    EXPECT_TRUE(broker->issue_lease());
}

// url_host_key reduces the relay URL to a host key. Host case, blanks and a trailing dot are
// ignored, and so is a scheme's default port (443 for wss and https, 80 for ws). Any other port,
// such as 8443, is a different origin, and text that is not a URL matches nothing.
TEST_F(DeviceBrokerTest, TheOriginKeyDropsTheDefaultPorts) {
    struct Case {
        std::string relay;
        std::uint16_t kind;
        nostr::Tags tags;
        bool accepted;
    };
    const Case cases[] = {
        {"wss://Relay.Example", 27235, {{"u", "https://relay.example:443/x"}}, true},
        {"wss://relay.example/", 22242, {{"relay", "wss://relay.example"}}, true},
        {"wss://relay.example", 27235, {{"u", "https://relay.example:8443/x"}}, false},
        {"ws://relay.example:80", 24242, {{"server", " RELAY.example. "}}, true},
        {"wss://relay.example", 27235, {{"u", "not a url"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay);
        // A broker built directly, with no listener started, so the origin rule can be checked
        // through check_device_tag_event without any socket traffic.
        DeviceBroker b(core::url_host_key(c.relay), "127.0.0.1:1", key, device_bot().public_key(), clock);
        nostr::UnsignedEvent e{device_bot().public_key(), now(), c.kind, c.tags, ""};
        // nullopt means accepted; otherwise the refusal it names, which here must be Origin.
        EXPECT_EQ(check_device_tag_event(b, e, now()), c.accepted ? std::nullopt : std::optional(DeviceTagRefusal::Origin));
    }
}

// Both calls get the same process-wide broker. The second relay URL is not applied to it, since
// the first start already created it.
TEST_F(DeviceBrokerTest, ASecondStartReturnsTheProcessBroker) {
    auto first = zorv::testing::run_within(rt, start_device_broker(device_bot().public_key(), key, "ws://127.0.0.1:3000", clock), 30s);
    auto second = zorv::testing::run_within(rt, start_device_broker(device_bot().public_key(), key, "ws://other:1", clock), 30s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(process_device_broker().get(), first->get());
}

}  // namespace
}  // namespace zorv::acp
