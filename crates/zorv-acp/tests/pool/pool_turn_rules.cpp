// Turn runner rules: a turn's thread, liveness answers, the paused notice, and what a control
// signal leaves of the scope's session and batch.
#include <zorv/acp/pool/pool_turn_rules.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/testing/async_test.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace zorv::acp {
namespace {

namespace nostr = platform::nostr;
using namespace std::chrono_literals;

// A fixed author key that signs every test event; its public key is the mention expected in the
// notice.
const nostr::SecretKey kAuthor = *nostr::SecretKey::from_hex(std::string(63, 'c') + "1");
const platform::Uuid kPoolTurnRulesChannel = *platform::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const std::string kPoolTurnRulesRoot = std::string(64, 'a');
const std::string kParent = std::string(64, 'd');

// Signs an event of kind 9 by default. Passing an original turns the entry into an edit whose
// thread comes from that original.
BatchEntry entry(nostr::Tags tags, std::uint16_t kind = 9, std::optional<EditOriginal> original = std::nullopt) {
    nostr::UnsignedEvent draft{kAuthor.public_key(), 1000, kind, std::move(tags), "hello"};
    return BatchEntry{*nostr::sign_event(std::move(draft), kAuthor), "rule", std::move(original), {}};
}
// Marked "e" tags name the root and the reply parent, and the "p" tag is the person the notice
// thread is expected to carry.
nostr::Tags reply_tags(const std::string& root) {
    return {{"e", root, "", "root"}, {"e", kParent, "", "reply"}, {"p", std::string(64, 'e')}};
}
// Builds a batch on the shared channel with every other field left empty.
QueueBatch batch(SessionScope scope, std::vector<BatchEntry> events) {
    return QueueBatch{std::move(events), {}, std::move(scope), kPoolTurnRulesChannel, std::nullopt};
}

TEST(TurnThreadRoot, FromScopeOrLastEvent) {
    using Kind = TurnThread::Kind;
    // An all upper-case root that must come back lower-cased as `kPoolTurnRulesRoot`.
    const std::string upper(64, 'A');
    // The edit's original points at a root made of 'f's, which the edit case must report instead
    // of its own tags.
    const EditOriginal original{kParent, ThreadRef{{}, std::string(64, 'f'), kParent}};
    struct Case {
        std::string name;
        QueueBatch batch;
        bool direct;
        TurnThread expected;
    };
    // Only the batch's last event decides the thread, a main scope gives the main timeline even
    // with reply tags, and the `direct` flag separates the two no-thread kinds.
    const std::vector<Case> cases = {
        {"thread scope, upper-case root", batch(ThreadScope{kPoolTurnRulesChannel, upper}, {}), false, {Kind::Root, kPoolTurnRulesRoot}},
        {"main scope", batch(MainScope{kPoolTurnRulesChannel}, {entry(reply_tags(kPoolTurnRulesRoot))}), true, {Kind::MainTimeline, ""}},
        {"conversation without events", batch(ConversationScope{kPoolTurnRulesChannel}, {}), true, {Kind::NoThread, ""}},
        {"last event replies in a thread", batch(ConversationScope{kPoolTurnRulesChannel}, {entry({}), entry(reply_tags(upper))}), false,
         {Kind::Root, kPoolTurnRulesRoot}},
        {"only an earlier event replies", batch(ConversationScope{kPoolTurnRulesChannel}, {entry(reply_tags(kPoolTurnRulesRoot)), entry({})}), false,
         {Kind::NoThread, ""}},
        {"no reply in a direct channel", batch(ConversationScope{kPoolTurnRulesChannel}, {entry({})}), true, {Kind::NoThreadDirect, ""}},
        {"an edit takes its original's root",
         batch(ConversationScope{kPoolTurnRulesChannel}, {entry({{"e", kParent}}, 40003, original)}), false,
         {Kind::Root, std::string(64, 'f')}},
    };
    for (const auto& k : cases) EXPECT_EQ(turn_thread_root(k.batch, k.direct), k.expected) << k.name;
}

TEST(ParseLivenessReply, IdleOnlyAloneOrOnALaterLine) {
    // The table pins the rules: IDLE counts after leading spaces and even as a word prefix. A
    // later IDLE line overrides an earlier BUSY, BUSY anywhere after IDLE wins, and lower case,
    // empty or other text count as busy.
    const std::pair<std::string_view, LivenessReply> cases[] = {
        {"IDLE", LivenessReply::Idle},
        {"  IDLENESS here", LivenessReply::Idle},
        {"BUSY: compiling the tests", LivenessReply::Busy},
        {"BUSY: was compiling\nIDLE", LivenessReply::Idle},
        {"IDLE, though BUSY soon", LivenessReply::Busy},
        {"IDLE\nBUSY", LivenessReply::Busy},
        {"", LivenessReply::Busy},
        {"idle", LivenessReply::Busy},
        {"nothing to report", LivenessReply::Busy},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(parse_liveness_reply(reply), expected) << reply;
}

TEST(TurnPausedNotice, DurationTexts) {
    // Rounds to the nearest unit with halves going up, and switches to hours at 1800 s. For
    // example 29 s gives 0 minutes, 30 s gives 1 minute, 1799 s gives 30 minutes and 5400 s gives
    // 2 hours, with the singular form used for exactly 1.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "about 0 minutes"},    {10, "about 0 minutes"},   {29, "about 0 minutes"},    {30, "about 1 minute"},
        {89, "about 1 minute"},    {90, "about 2 minutes"},   {1799, "about 30 minutes"}, {1800, "about 1 hour"},
        {5399, "about 1 hour"},    {5400, "about 2 hours"},   {UINT64_MAX, "about 5124095576030431 hours"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(paused_duration_text(seconds), text) << seconds;
    // The notice embeds the duration text, here the "about 2 hours" of 5400 s.
    EXPECT_EQ(turn_paused_notice_text(5400),
              "\xE2\x8F\xB8\xEF\xB8\x8F This request has been running for about 2 hours, so I paused it. Reply here if I "
              "should continue \xE2\x80\x94 I'll pick up where I left off.");
}

struct RecordedNotice {
    ThreadRef thread;
    std::string text;
    std::string mention;
    platform::Uuid channel;
};

TEST(TurnPausedNotice, StartsThePublisherForTheLastEvent) {
    platform::Runtime rt{2};
    std::mutex mutex;
    std::vector<RecordedNotice> recorded;
    // The publisher records each call instead of sending anything, and the mutex guards the list
    // because the call runs on the runtime's threads.
    TurnNoticeContext context{RelayHttpClient{"http://127.0.0.1:1", std::nullopt, std::nullopt,
                                              core::SigningIdentity::key(kAuthor), *platform::HttpClient::create({}),
                                              std::make_shared<RelayKeyCell>(), nullptr, &platform::system_clock()},
                              rt.executor(),
                              [&](RelayHttpClient, ThreadRef thread, std::string text, std::string mention,
                                  platform::Uuid channel) -> boost::asio::awaitable<void> {
                                  std::lock_guard lock(mutex);
                                  recorded.push_back({std::move(thread), std::move(text), std::move(mention), channel});
                                  co_return;
                              }};
    // A batch with no events must publish nothing, while the second batch's last event replies in
    // a thread and yields one notice.
    spawn_turn_paused_notice(context, batch(ConversationScope{kPoolTurnRulesChannel}, {}), 100);
    spawn_turn_paused_notice(context, batch(ConversationScope{kPoolTurnRulesChannel}, {entry({}), entry(reply_tags(kPoolTurnRulesRoot))}), 90);
    ASSERT_TRUE(::zorv::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !recorded.empty();
    }));
    // After the first record arrives, a short real-time wait leaves room for a wrong second notice
    // to appear.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].text, turn_paused_notice_text(90));
    // The thread comes from the last event: its "p" tags, its root and its reply parent.
    EXPECT_EQ(recorded[0].thread, (ThreadRef{{std::string(64, 'e')}, kPoolTurnRulesRoot, kParent}));
    EXPECT_EQ(recorded[0].mention, kAuthor.public_key().to_hex());
    EXPECT_EQ(recorded[0].channel, kPoolTurnRulesChannel);

    // The default publishes nothing and ends.
    TurnNoticeContext quiet{context.client, rt.executor()};
    spawn_turn_paused_notice(quiet, batch(ConversationScope{kPoolTurnRulesChannel}, {entry({})}), 90);
}

class ForgetScopeOnSignal : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the X's in place, giving each test its own directory, which
        // `TearDown` removes.
        char pattern[] = "/tmp/zorv-turn-rules-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(ForgetScopeOnSignal, SettlesTheScopesSessionByTheSignal) {
    const SessionScope scope = ThreadScope{kPoolTurnRulesChannel, kPoolTurnRulesRoot};
    const SessionScope other = MainScope{kPoolTurnRulesChannel};
    struct Case {
        ControlSignal signal;
        bool scoped;
        bool scope_kept;
        bool unscoped_kept;
        bool resumable;  // the ledger offers the recorded session to the scope afterwards
    };
    // Scoped, only Rotate and a model switch drop the scope's session, and only a switch that
    // passes a second value leaves it resumable. Unscoped, Rotate and a model switch reset the
    // unscoped session, turn count and delivered flag.
    const Case cases[] = {
        {ControlSignal::of(ControlSignalKind::Cancel), true, true, true, false},
        {ControlSignal::of(ControlSignalKind::Interrupt), true, true, true, false},
        {ControlSignal::of(ControlSignalKind::Steer), true, true, true, false},
        {ControlSignal::of(ControlSignalKind::Rotate), true, false, true, false},
        {ControlSignal::switch_model("m", "r1"), true, false, true, true},
        {ControlSignal::of(ControlSignalKind::Cancel), false, true, true, false},
        {ControlSignal::of(ControlSignalKind::Rotate), false, true, false, false},
        {ControlSignal::switch_model("m", std::nullopt), false, true, false, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(to_string(k.signal.kind)) + (k.scoped ? " scoped" : " unscoped"));
        // Each case gets a fresh ledger file, so an earlier case's claim or removal cannot leak
        // into the next.
        auto ledger = load_session_ledger(dir / ("ledger-" + std::to_string(++n) + ".json"));
        ledger->record_session(scope, "s-scope", "agent", "/work");
        auto tables = new_tracking_maps();
        // The other scope's session must survive every signal.
        tables.scope_sessions[scope] = "s-scope";
        tables.scope_sessions[other] = "s-other";
        tables.unscoped_session_id = "s-unscoped";
        tables.unscoped_turn_count = 4;
        tables.unscoped_context_delivered = true;

        forget_scope_on_signal(tables, k.scoped ? std::optional(scope) : std::nullopt, k.signal, ledger.get());

        EXPECT_EQ(tables.scope_sessions.contains(scope), k.scope_kept);
        EXPECT_TRUE(tables.scope_sessions.contains(other));
        EXPECT_EQ(tables.unscoped_session_id.has_value(), k.unscoped_kept);
        EXPECT_EQ(tables.unscoped_turn_count, k.unscoped_kept ? 4u : 0u);
        EXPECT_EQ(tables.unscoped_context_delivered, k.unscoped_kept);
        // Reports whether the ledger still offers "s-scope" to this scope, agent and workdir.
        EXPECT_EQ(ledger->claim_resumable_session(scope, "agent", "/work").has_value(), k.resumable);
    }
    // Without a ledger the tables are settled all the same.
    auto tables = new_tracking_maps();
    tables.scope_sessions[scope] = "s-scope";
    // A null ledger is allowed, and the tables are still updated.
    forget_scope_on_signal(tables, scope, ControlSignal::switch_model("m", std::nullopt), nullptr);
    EXPECT_FALSE(tables.scope_sessions.contains(scope));
}

TEST(BatchToRequeueAfterSignal, KeptOrDroppedBySignalAndDedupMode) {
    struct Case {
        ControlSignal signal;
        DedupMode dedup;
        std::optional<bool> steered;  // none: dropped
        bool returned;
    };
    // In Queue mode, Cancel and Rotate drop the batch, Interrupt and a model switch return it
    // unsteered, and Steer returns it steered. Drop mode drops it for every signal shown.
    const Case cases[] = {
        {ControlSignal::of(ControlSignalKind::Cancel), DedupMode::Queue, std::nullopt, false},
        {ControlSignal::of(ControlSignalKind::Rotate), DedupMode::Queue, std::nullopt, false},
        {ControlSignal::of(ControlSignalKind::Interrupt), DedupMode::Queue, false, true},
        {ControlSignal::switch_model("m", "r"), DedupMode::Queue, false, true},
        {ControlSignal::of(ControlSignalKind::Steer), DedupMode::Queue, true, true},
        {ControlSignal::of(ControlSignalKind::Interrupt), DedupMode::Drop, std::nullopt, false},
        {ControlSignal::of(ControlSignalKind::Steer), DedupMode::Drop, std::nullopt, false},
        {ControlSignal::switch_model("m", "r"), DedupMode::Drop, std::nullopt, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(to_string(k.signal.kind)) + (k.dedup == DedupMode::Drop ? " drop" : " queue"));
        auto held = batch(ConversationScope{kPoolTurnRulesChannel}, {entry({}), entry({})});
        // The held batch starts with the opposite flag, so a returned batch proves that the
        // function set `steered` itself.
        held.steered = !k.steered.value_or(true);  // the opposite of what should come back
        auto back = batch_to_requeue_after_signal(k.dedup, k.signal, held);
        ASSERT_EQ(back.has_value(), k.returned);
        if (!back) continue;
        EXPECT_EQ(back->steered, k.steered);
        EXPECT_EQ(back->events.size(), 2u);
    }
    // With no held batch there is nothing to requeue.
    EXPECT_FALSE(batch_to_requeue_after_signal(DedupMode::Queue, ControlSignal::of(ControlSignalKind::Steer), std::nullopt));
}

}  // namespace
}  // namespace zorv::acp
