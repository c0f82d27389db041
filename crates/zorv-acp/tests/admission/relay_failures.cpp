// Every relay request of admission failed in turn (a stall past its limit, a body that is not JSON,
// a dropped connection, an error status): the NIP-11 read after a reconnect, the channel lookup,
// the sibling's profile query, the dispatcher's lookups, the edit fetch and the notice post. Each
// step either still succeeds (a retried request; the channel lookup always does) or fails closed
// with its trace, nothing waits past its limit, and a failed sibling query is no verdict once 10 s
// have passed.
#include "admission/admission_fixture.hpp"

#include <zorv/acp/admission/edit_routing.hpp>
#include <zorv/acp/admission/failure_notice.hpp>

#include <functional>

namespace zorv::acp::test {
namespace {

const platform::Uuid kRelayFailuresDm = uuid_of("d0000000-0000-4000-8000-0000000000f1");
const platform::Uuid kRelayFailuresStream = uuid_of("50000000-0000-4000-8000-0000000000f2");

class RelayFailures : public AdmissionFixture {
public:
    struct Scenario {
        const char* name;
        // How far the clock moves once the stalled request reached the relay: the step's own limit;
        // zero where the HTTP client's (real-time) request limit ends the stall.
        std::chrono::seconds limit;
        bool absorbed;  // one failed request is retried and the step still succeeds
        std::function<boost::asio::awaitable<bool>()> step;  // true when the step succeeded
        std::function<void(bool succeeded)> check;           // what the step left behind
    };

    void SetUp() override {
        AdmissionFixture::SetUp();
        add_channel(kRelayFailuresDm, {{"name", "dm"}, {"hidden"}});
        add_channel(kRelayFailuresStream, {{"name", "general"}});
        relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
        relay->add_event(profile_of(stranger_key(), {{"name", "someone"}}));
        relay->add_event(profile_of(user_key(), {{"name", "mentioned"}}));
        add_people(39002, kRelayFailuresStream, {{hex_of(sibling_key()), "bot"}, {hex_of(user_key()), "member"}});
        add_people(39001, kRelayFailuresStream, {{hex_of(stranger_key()), "admin"}});
        identity = run(refresh_relay_identity(client(), relay->ws_url(), bot_hex(), "startup"));
    }

    // The channels already known, as after the start-up's discovery.
    ChannelLookupContext known_channels(const RelayHttpClient& c) const {
        ChannelInfo dm, stream;
        dm.name = "dm";
        dm.channel_type = "dm";
        stream.name = "general";
        return attach_shared_caches(c, std::map<platform::Uuid, ChannelInfo>{{kRelayFailuresDm, dm}, {kRelayFailuresStream, stream}});
    }

    // Runs the step with the failure at its `n`-th request; a stall is ended by moving the clock.
    bool run_failing(const Scenario& s, FailAt::Kind kind, std::size_t n) {
        const auto at = relay->steps() + n;
        relay->fail_at(FailAt{at, kind});
        auto job = start(s.step());
        if (kind == FailAt::Kind::Stall && s.limit.count() > 0) {
            EXPECT_TRUE(eventually([&] { return relay->steps() >= at || job.finished(); }, 30s));
            if (!job.finished()) {
                EXPECT_TRUE(clock.wait_for_timers(1, 30s));
                clock.advance(s.limit);
            }
        }
        const bool succeeded = finish(job);
        relay->clear_failure();
        return succeeded;
    }

    std::size_t log_count(std::string_view target, std::string_view message) const { return records(target, message).size(); }

    RelayIdentity identity;
    const std::set<std::string> no_one;  // the allowlist
    OwnerCache owners{hex_of(owner_key())};
};

TEST_F(RelayFailures, EveryAdmissionRequestFailsClosedWithinItsLimit) {
    const auto top = make_event(9, kStart - 100, {{"h", kChannelA.to_string()}}, "original", user_key());
    relay->add_event(top);
    const auto edit = make_event(40003, kStart, {{"h", kChannelA.to_string()}, {"e", top.id.to_hex()}}, "edited", user_key());
    const std::string relay_hex = hex_of(relay_secret());
    std::optional<RelayIdentity> after;  // the context a gate step left
    std::shared_ptr<DispatcherLookupState> dispatcher;

    const std::vector<Scenario> scenarios = {
        {"NIP-11 read after a reconnect", 0s, false,
         [&]() -> boost::asio::awaitable<bool> {
             auto c = client(key_credentials(), 2s);
             // The second address of the document fails too, so that a failure reaches the gate.
             relay->script_http("/info", {HttpScript::with_status(500, "{}")});
             after = identity;
             auto admitted = co_await inbound_author_gate(inbound(make_event(9, kStart, {}, "hi", owner_key()), kRelayFailuresDm, 1),
                                                          *after, RespondToMode::OwnerOnly, no_one, owners, known_channels(c), c);
             co_return admitted.has_value() && after->fetched_generation == std::optional<std::uint64_t>(1);
         },
         [&](bool succeeded) {
             EXPECT_EQ(after->relay_pubkey, std::optional(relay_hex));  // kept when the read failed
             if (!succeeded) {
                 EXPECT_EQ(after->fetched_generation, std::optional<std::uint64_t>(0));
                 EXPECT_EQ(log_count(kLibTarget, "failed to refresh relay NIP-11 identity"), 1u);
             }
         }},
        {"channel lookup", kChannelInfoFetchLimit, true,
         [&]() -> boost::asio::awaitable<bool> {
             auto c = client();
             auto admitted = co_await inbound_author_gate(inbound(make_event(9, kStart, {}, "hi", stranger_key()), kRelayFailuresStream),
                                                          identity, RespondToMode::Anyone, no_one, owners,
                                                          attach_shared_caches(c, std::map<platform::Uuid, ChannelInfo>{}), c);
             co_return admitted.has_value();
         },
         [&](bool succeeded) {
             // Unknown, the channel counts as a direct-message channel, where a stranger may not speak.
             EXPECT_EQ(log_count(kLibTarget, "channel type unresolved — treating as DM for author gate (fail closed)"),
                       succeeded ? 0u : 1u);
         }},
        {"sibling profile query", kSiblingQueryLimit, false,
         [&]() -> boost::asio::awaitable<bool> {
             auto c = client();
             {
                 std::lock_guard lock(owners.mutex);
                 owners.sibling_verdict_cache.clear();
             }
             auto admitted = co_await inbound_author_gate(inbound(make_event(9, kStart, {}, "hi", sibling_key()), kRelayFailuresDm),
                                                          identity, RespondToMode::OwnerOnly, no_one, owners, known_channels(c), c);
             co_return admitted.has_value();
         },
         [&](bool succeeded) {
             const auto cached = lookup_sibling_verdict(owners, hex_of(sibling_key()), clock.now());
             ASSERT_TRUE(cached);
             EXPECT_EQ(cached->kind, succeeded ? SiblingVerdict::Kind::Sibling : SiblingVerdict::Kind::RelayFailed);
             if (succeeded) return;
             // After 10 s the failure is forgotten and the sibling is asked for, and admitted, again.
             clock.advance(kSiblingFailureMemory);
             EXPECT_FALSE(lookup_sibling_verdict(owners, hex_of(sibling_key()), clock.now()));
             auto c = client();
             EXPECT_TRUE(run(is_owner_or_sibling(hex_of(sibling_key()), owners, c, attested_now(clock))));
         }},
        {"dispatcher lookups", kDispatcherLookupLimit, false,
         [&]() -> boost::asio::awaitable<bool> {
             auto c = client();
             dispatcher = new_dispatcher_state({}, hex_of(owner_key()));
             after = identity;
             after->dispatcher = dispatcher;
             // A channel admin asks, mentioning a member: bots, admins and two profile lookups.
             auto event = make_event(9, kStart, {{"p", hex_of(user_key())}}, "help?", stranger_key());
             auto admitted = co_await inbound_author_gate(inbound(event, kRelayFailuresStream), *after, RespondToMode::OwnerOnly, no_one,
                                                          owners, known_channels(c), c);
             co_return admitted.has_value();
         },
         [&](bool succeeded) {
             const auto drops = records(kDispatcherTarget, "dispatcher gate — dropping event");
             if (succeeded) {
                 EXPECT_TRUE(drops.empty());
                 return;
             }
             ASSERT_EQ(drops.size(), 1u);
             EXPECT_EQ(drops[0].field("verdict"), "LookupFailed");
             std::lock_guard lock(dispatcher->failures.mutex);
             EXPECT_EQ(dispatcher->failures.entries.size(), 1u);
         }},
        {"edit fetch", kEditFetchLimit, false,
         [&]() -> boost::asio::awaitable<bool> {
             auto route = co_await route_edit(edit, client(), kChannelA);
             co_return route.has_value();
         },
         [&](bool succeeded) {
             std::size_t warnings = 0;
             for (const auto& r : logs.records())
                 if (r.target == kEditRoutingTarget) {
                     ++warnings;
                     EXPECT_EQ(r.level, platform::log::Level::Warn);
                     EXPECT_TRUE(r.message.starts_with("edit routing: ")) << r.message;
                 }
             EXPECT_EQ(warnings, succeeded ? 0u : 1u);
         }},
        {"failure notice post", kFailureNoticePostLimit, false,
         [&]() -> boost::asio::awaitable<bool> {
             QueuedEvent last;
             last.event = top;
             last.channel_id = kChannelA;
             logs.clear();
             co_await deliver_failure_notice(last, kChannelA, "gave up", client());
             std::size_t warnings = 0;
             for (const auto& r : logs.records())
                 warnings += r.target == kPoolTarget && r.message.starts_with("failure notice ");
             co_return warnings == 0;
         },
         [&](bool succeeded) {
             if (succeeded) return;
             auto lost = logs.records();
             std::erase_if(lost, [](const auto& r) {
                 return r.message != "failure notice timed out" && !r.message.starts_with("failure notice failed: ");
             });
             ASSERT_EQ(lost.size(), 1u);
             EXPECT_EQ(lost[0].level, platform::log::Level::Warn);
             EXPECT_EQ(lost[0].field("channel"), kChannelA.to_string());
         }},
    };

    const std::pair<const char*, FailAt::Kind> kinds[] = {{"stall", FailAt::Kind::Stall},
                                                          {"body not JSON", FailAt::Kind::Garbage},
                                                          {"dropped connection", FailAt::Kind::Drop},
                                                          {"error status", FailAt::Kind::ErrorStatus}};
    for (const auto& s : scenarios) {
        // A clean run first: it succeeds and counts the step's requests.
        logs.clear();
        const auto before = relay->steps();
        ASSERT_TRUE(run(s.step())) << s.name;
        const auto requests = relay->steps() - before;
        ASSERT_GE(requests, 1u) << s.name;
        std::size_t failed = 0;
        for (std::size_t n = 1; n <= requests; ++n) {
            for (const auto& [kind_name, kind] : kinds) {
                SCOPED_TRACE(std::string(s.name) + ", " + kind_name + " at request " + std::to_string(n));
                logs.clear();
                const bool succeeded = run_failing(s, kind, n);
                failed += !succeeded;
                s.check(succeeded);
            }
        }
        if (s.absorbed) EXPECT_EQ(failed, 0u) << s.name;
        else EXPECT_GT(failed, 0u) << s.name << ": no failure reached the caller";
    }
}

}  // namespace
}  // namespace zorv::acp::test
