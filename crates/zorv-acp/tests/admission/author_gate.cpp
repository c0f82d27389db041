// The inbound author gate against the fake relay: channel kind × respond-to mode × dispatcher mode
// with the warnings and the drop record; workflow messages judged as their owner; and the relay's
// NIP-11 identity read once per connection generation over a real WebSocket connection.
#include "admission/admission_fixture.hpp"

#include <zorv/acp/admission/attribution.hpp>

namespace zorv::acp::test {
namespace {

using M = RespondToMode;

// kDm is hidden and kGroup is a group chat; kStream has a name plus member and admin lists.
// kUnknown has no metadata, so its channel type stays unresolved.
const platform::Uuid kDm = uuid_of("d0000000-0000-4000-8000-000000000001");
const platform::Uuid kGroup = uuid_of("c0000000-0000-4000-8000-000000000002");
const platform::Uuid kStream = uuid_of("50000000-0000-4000-8000-000000000003");
const platform::Uuid kUnknown = uuid_of("00000000-0000-4000-8000-000000000004");

// The exact log messages the test looks for, under the library target and the gate target in turn;
// the gate's wording has to match them.
constexpr std::string_view kDmWarning = "channel type unresolved — treating as DM for author gate (fail closed)";
constexpr std::string_view kDispatcherWarning = "dispatcher: channel type unresolved — dropping event (fail closed)";

// SetUp stores profiles for owner and stranger, and the owner's attestation in the sibling's
// profile. On the stream, the sibling is listed as a bot member and the stranger as a member and
// an admin.
class AuthorGate : public AdmissionFixture {
public:
    void SetUp() override {
        AdmissionFixture::SetUp();
        add_channel(kDm, {{"name", "dm"}, {"hidden"}});
        add_channel(kGroup, {{"name", "crew"}, {"group_chat"}});
        add_channel(kStream, {{"name", "general"}});
        relay->add_event(profile_of(owner_key(), {{"name", "owner"}}));
        relay->add_event(profile_of(stranger_key(), {{"name", "someone"}}));
        relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
        add_people(39002, kStream, {{hex_of(sibling_key()), "bot"}, {hex_of(stranger_key()), "member"}});
        add_people(39001, kStream, {{hex_of(stranger_key()), "admin"}});
        context = run(refresh_relay_identity(client(), relay->ws_url(), bot_hex(), "startup"));
        channels = attach_shared_caches(client(), std::map<platform::Uuid, ChannelInfo>{});
    }

    // Runs the gate to completion on the manual clock with a new HTTP client; `owners` is passed
    // through by reference.
    std::optional<AdmittedEvent> gate(InboundRelayEvent event, M mode, OwnerCache& owners) {
        return run(inbound_author_gate(std::move(event), context, mode, allowlist, owners, *channels, client()));
    }

    InboundGateContext context;
    std::optional<ChannelLookupContext> channels;
    // Only the stranger is allowlisted, so Allowlist differs from OwnerOnly by admitting 't' where
    // the channel allows it.
    std::set<std::string> allowlist{hex_of(stranger_key())};
};

TEST_F(AuthorGate, ChannelKindModeAndDispatcherDecide) {
    struct Row {
        const char* channel_name;
        platform::Uuid channel;
        bool tags_bot;
        bool dispatcher;
        // Each string lists the author letters admitted in that mode; an empty string means nobody
        // is admitted.
        std::array<const char*, 4> admitted;  // per mode: owner-only, allowlist, anyone, nobody; o s t
        bool drop_is_dm;
        std::string_view warning;
        std::string_view warning_target;
    };
    const std::string lib(kLibTarget), gate_target(kAuthorGateTarget);
    // In a DM the stranger is refused even in Allowlist and Anyone mode, while the attested
    // sibling passes. An unresolved channel counts as a DM with a warning when there is no
    // dispatcher; with one, it is dropped outright. A group chat needs the bot tagged.
    const Row rows[] = {
        {"dm", kDm, false, false, {"os", "os", "os", ""}, true, "", ""},
        {"unresolved", kUnknown, false, false, {"os", "os", "os", ""}, true, kDmWarning, lib},
        {"group, bot not tagged", kGroup, false, false, {"", "", "", ""}, false, "", ""},
        {"group, bot tagged", kGroup, true, false, {"os", "ost", "ost", ""}, false, "", ""},
        {"stream", kStream, false, false, {"os", "ost", "ost", ""}, false, "", ""},
        {"dm", kDm, false, true, {"os", "os", "os", ""}, true, "", ""},
        {"unresolved", kUnknown, false, true, {"", "", "", ""}, true, kDispatcherWarning, gate_target},
        {"group, bot not tagged", kGroup, false, true, {"", "", "", ""}, false, "", ""},
        {"group, bot tagged", kGroup, true, true, {"os", "ost", "ost", ""}, false, "", ""},
        // The dispatcher decides: the owner and a channel admin pass, the sibling agent does not.
        {"stream", kStream, false, true, {"ot", "ot", "ot", ""}, false, "", ""},
    };
    const std::pair<char, const nostr::SecretKey*> authors[] = {{'o', &owner_key()}, {'s', &sibling_key()}, {'t', &stranger_key()}};
    const M modes[] = {M::OwnerOnly, M::Allowlist, M::Anyone, M::Nobody};
    OwnerCache owners{hex_of(owner_key())};
    // One dispatcher state, made with the owner's hex, is shared by every dispatcher row.
    auto dispatcher = new_dispatcher_state({}, hex_of(owner_key()));
    for (const auto& row : rows) {
        // A null dispatcher gives the non-dispatcher behaviour for that row.
        context.dispatcher = row.dispatcher ? dispatcher : nullptr;
        for (std::size_t m = 0; m < std::size(modes); ++m) {
            for (const auto& [letter, key] : authors) {
                SCOPED_TRACE(std::string(row.channel_name) + (row.dispatcher ? ", dispatcher, " : ", ") +
                             std::string(display_text(modes[m])) + ", author " + letter);
                // Cleared for each gate call, so the drop and warning counts below belong to that
                // call alone.
                logs.clear();
                nostr::Tags tags{{"h", row.channel.to_string()}};
                if (row.tags_bot) tags.push_back({"p", bot_hex()});
                auto event = make_event(9, kStart, tags, "please look", *key);
                auto admitted = gate(inbound(event, row.channel), modes[m], owners);
                // For example, the stream row with dispatcher in Anyone mode has "ot": owner and
                // stranger are admitted, the sibling 's' is refused.
                const bool expected = std::string_view(row.admitted[m]).find(letter) != std::string_view::npos;
                ASSERT_EQ(admitted.has_value(), expected);
                const auto drops = records(kAuthorGateTarget, "inbound author gate — dropping event");
                if (admitted) {
                    EXPECT_EQ(admitted->author, hex_of(*key));
                    EXPECT_EQ(admitted->event.event, event);
                    EXPECT_TRUE(drops.empty());
                } else {
                    // Every refusal logs exactly one debug record naming the channel, both
                    // authors, the mode and whether the channel counted as a DM.
                    ASSERT_EQ(drops.size(), 1u);
                    EXPECT_EQ(drops[0].level, platform::log::Level::Debug);
                    EXPECT_EQ(drops[0].field("channel_id"), row.channel.to_string());
                    EXPECT_EQ(drops[0].field("raw_author"), hex_of(*key));
                    // Raw and effective author are equal here because none of these events is a
                    // workflow message.
                    EXPECT_EQ(drops[0].field("effective_author"), hex_of(*key));
                    EXPECT_EQ(drops[0].field("mode"), std::string(display_text(modes[m])));
                    // Nobody in a dispatcher channel is dropped before the channel counts as a DM.
                    EXPECT_EQ(drops[0].field("is_dm"), row.drop_is_dm ? "true" : "false");
                }
                // Used only when the row expects a warning; the empty case checks that neither
                // warning appears.
                const std::string target(row.warning.empty() ? lib : std::string(row.warning_target));
                const auto dm_warnings = records(lib, kDmWarning).size();
                const auto dispatcher_warnings = records(kAuthorGateTarget, kDispatcherWarning).size();
                if (row.warning.empty()) {
                    EXPECT_EQ(dm_warnings + dispatcher_warnings, 0u);
                } else {
                    const auto warned = records(target, row.warning);
                    ASSERT_EQ(warned.size(), 1u);
                    EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
                    EXPECT_EQ(warned[0].field("channel_id"), row.channel.to_string());
                    EXPECT_EQ(dm_warnings + dispatcher_warnings, 1u);
                }
            }
        }
    }
}

// Only the bot's exact lower-case key in the second element of a `p` tag counts as tagging the bot
// in a group chat.
TEST_F(AuthorGate, GroupChatNeedsTheBotsExactKeyInAPTag) {
    OwnerCache owners{hex_of(owner_key())};
    std::string upper = bot_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<const char*, nostr::Tags> cases[] = {
        {"lower-case key", {{"p", bot_hex()}}},
        {"key in capitals", {{"p", upper}}},
        {"one-element p tag", {{"p"}}},
        {"key in another tag", {{"P", bot_hex()}, {"e", bot_hex()}}},
    };
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        nostr::Tags tags{{"h", kGroup.to_string()}};
        tags.insert(tags.end(), extra.begin(), extra.end());
        // Anyone mode and the owner as author, so the only thing that can refuse is the missing
        // mention.
        const bool admitted = gate(inbound(make_event(9, kStart, tags, "hi", owner_key()), kGroup), M::Anyone, owners).has_value();
        EXPECT_EQ(admitted, std::string_view(name) == "lower-case key");
    }
}

// A relay-signed workflow message naming the owner passes OwnerOnly mode and is admitted as the
// owner's.
TEST_F(AuthorGate, WorkflowMessagesAreJudgedAsTheirOwner) {
    OwnerCache owners{hex_of(owner_key())};
    nostr::Tags tags{{"h", kStream.to_string()},
                     {"zorv:workflow", "true"},
                     {"zorv:workflow-owner", hex_of(owner_key())},
                     {"zorv:workflow-mention", bot_hex()}};
    const auto workflow = make_event(9, kStart, tags, "nightly report", relay_secret());
    auto admitted = gate(inbound(workflow, kStream), M::OwnerOnly, owners);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->author, hex_of(owner_key()));

    // Naming someone else's owner: judged as that person, and dropped with both authors shown.
    tags[2][1] = hex_of(stranger_key());
    // `tags[2]` is the workflow-owner tag in the order built above, now naming the stranger.
    const auto foreign = make_event(9, kStart, tags, "nightly report", relay_secret());
    EXPECT_FALSE(gate(inbound(foreign, kStream), M::OwnerOnly, owners));
    auto drops = records(kAuthorGateTarget, "inbound author gate — dropping event");
    ASSERT_EQ(drops.size(), 1u);
    // The drop record shows the relay as signer and the stranger as the author the event was
    // judged as.
    EXPECT_EQ(drops[0].field("raw_author"), hex_of(relay_secret()));
    EXPECT_EQ(drops[0].field("effective_author"), hex_of(stranger_key()));
}

// The gate over a real relay connection: events delivered over the WebSocket with their connection
// generation, and the NIP-11 reads that the gate makes.
class AuthorGateOverConnection : public RelayFixture {
public:
    // Counts GET requests to "/" or "/info" as NIP-11 document reads.
    std::size_t nip11_reads() const {
        std::size_t n = 0;
        for (const auto& r : relay->http_requests()) n += r.method == "GET" && (r.target == "/" || r.target == "/info");
        return n;
    }
    // Stores the event and pumps the manual clock until the subscription hands it over. After 30
    // seconds it fails the expectation and returns an empty event.
    InboundRelayEvent deliver(const nostr::Event& event) {
        relay->add_event(event);
        // The connection task's short pauses (resubscription pacing) elapse at once.
        std::optional<RelayEventItem> item;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!item && std::chrono::steady_clock::now() < until) {
            // `try_recv` can yield an item that is itself empty or failed; the checks below need
            // both to hold.
            if (auto got = handle->events.try_recv()) item = std::move(*got);
            else if (auto next = clock.next_deadline(); next && *next - clock.now() <= 1s) clock.advance(*next - clock.now());
            else std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(item && *item);
        return item && *item ? **item : InboundRelayEvent{};
    }
    std::optional<AdmittedEvent> gate(InboundRelayEvent event) {
        // Runs on the runtime directly, without advancing the clock; the gate updates `context` in
        // place, including `fetched_generation` and `relay_pubkey`.
        return rt.block_on(inbound_author_gate(std::move(event), context, M::OwnerOnly, {}, owners, *channels, *http));
    }
    // Done only when the relay counts one more connection and has seen at least that many REQ
    // messages, that is, once the channel is subscribed again.
    void reconnect() {
        const auto before = relay->connections();
        ASSERT_TRUE(run(request_reconnect(*handle)));
        ASSERT_TRUE(eventually([&] { return relay->connections() == before + 1 && relay->texts("REQ").size() >= before + 1; }, 30000ms));
    }
    // Signed by the relay key, naming the owner and mentioning the bot, so it counts as the
    // owner's only when the relay key is known.
    nostr::Event workflow_message(std::int64_t at) const {
        return make_event(9, at,
                          {{"h", kChannelA.to_string()},
                           {"zorv:workflow", "true"},
                           {"zorv:workflow-owner", hex_of(owner_key())},
                           {"zorv:workflow-mention", bot_hex()}},
                          "from the workflow", relay_secret());
    }

    InboundGateContext context;
    OwnerCache owners{hex_of(owner_key())};
    std::optional<RelayHttpClient> http;
    std::optional<ChannelLookupContext> channels;
};

TEST_F(AuthorGateOverConnection, ReadsTheRelayIdentityOncePerConnectionGeneration) {
    // A NIP-42 relay on the manual clock that signs with the same relay key the identity read
    // should report.
    auto options = nip42_relay();
    options.clock = &clock;
    options.relay_key = relay_secret();
    connect(options);
    subscribe(kChannelA);
    ASSERT_TRUE(wait_reqs(1));
    http = make_relay_http_client(*handle);
    channels = attach_shared_caches(*http, std::map<platform::Uuid, ChannelInfo>{});
    relay->add_event(relay->sign_as_relay(39000, kStart - 600, {{"d", kChannelA.to_string()}, {"name", "general"}}));
    // This start-up read counts as generation 0's, so the first NIP-11 read happens here.
    context = rt.block_on(refresh_relay_identity(*http, relay->ws_url(), bot_hex(), "startup"));
    EXPECT_EQ(nip11_reads(), 1u);
    EXPECT_EQ(context.relay_pubkey, hex_of(relay_secret()));

    // Generation 0 was read at start-up: neither event reads again.
    for (int i = 0; i < 2; ++i) {
        // Events on the first connection carry generation 0, which is already read, so the gate
        // does not read again.
        auto event = deliver(make_event(9, kStart + i, {{"h", kChannelA.to_string()}}, "hi", owner_key()));
        EXPECT_EQ(event.connection_generation, 0u);
        EXPECT_TRUE(gate(std::move(event)));
    }
    EXPECT_EQ(nip11_reads(), 1u);

    // After a reconnect the first event reads once; the document has no `self`, so the key is gone
    // until the next reconnect and a workflow message is judged as the relay's own.
    relay->set_nip11_self(false);
    // The document served after this reconnect has no `self`, and generation 1's read will see
    // that.
    reconnect();
    const auto reads = nip11_reads();
    auto first = deliver(make_event(9, kStart + 10, {{"h", kChannelA.to_string()}}, "hi", owner_key()));
    EXPECT_EQ(first.connection_generation, 1u);
    EXPECT_TRUE(gate(std::move(first)));
    // A greater-than check: the read for generation 1 happens lazily, when the gate sees the first
    // event of that generation.
    EXPECT_GT(nip11_reads(), reads);
    const auto after_read = nip11_reads();
    EXPECT_EQ(context.fetched_generation, 1u);
    // The key from generation 0 is dropped, not kept, when the new document lacks `self`.
    EXPECT_FALSE(context.relay_pubkey);
    EXPECT_TRUE(logged(logs, "relay NIP-11 document has no `self` key — workflow attribution remains fail-closed", kLibTarget));
    // The workflow message now counts as the relay's key, which is not the owner, so OwnerOnly
    // drops it.
    EXPECT_FALSE(gate(deliver(workflow_message(kStart + 11))));
    auto drops = logs.find(kAuthorGateTarget, "inbound author gate — dropping event");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].field("effective_author"), hex_of(relay_secret()));
    // A second event in generation 1 does not read again, even though the key is still missing.
    EXPECT_EQ(nip11_reads(), after_read);

    // The next reconnect reads again, finds the key, and the workflow message counts as the owner's.
    relay->set_nip11_self(true);
    reconnect();
    auto admitted = gate(deliver(workflow_message(kStart + 12)));
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->author, hex_of(owner_key()));
    EXPECT_EQ(admitted->event.connection_generation, 2u);
    // Generation 2 costs exactly one more read, made for the workflow message that arrives first.
    EXPECT_EQ(nip11_reads(), after_read + 1);
    EXPECT_EQ(context.relay_pubkey, hex_of(relay_secret()));
    EXPECT_TRUE(gate(deliver(make_event(9, kStart + 13, {{"h", kChannelA.to_string()}}, "hi", owner_key()))));
    EXPECT_EQ(nip11_reads(), after_read + 1);
}

}  // namespace
}  // namespace zorv::acp::test
