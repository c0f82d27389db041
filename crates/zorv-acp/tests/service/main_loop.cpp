// The main loop's running phase on its own record, with an in-process relay handle whose queues the
// test holds: the biased wait and its sources, owner commands and scopes, steer acknowledgements,
// membership notifications, the end of the relay stream and the inactivity bound. The manual clock
// is moved step by step.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/acp/queue/steering.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/testing/async_test.hpp>

#include <fmt/format.h>

namespace zorv::acp {
namespace {

using namespace testing;
using test::advance_until;
using test::bot_hex;
using test::bot_key;
using test::key_credentials;
using test::key_of;
using test::make_event;
using test::user_key;
using test::wait_logged;
namespace log = platform::log;
using namespace std::chrono_literals;

// Drives the main loop's running phase one step at a time against a LoopState whose relay handle
// is fed from channels the test holds. Each test can push relay events, steer reports, turn
// results and control frames, and read back the relay commands the loop sends. The fixture builds
// the record from command-line arguments. It then either polls one wait to learn which numbered
// source fired, or polls and handles it, and moves the manual clock to make timers fire. Free
// tests check owner-command parsing and scope resolution directly. The owner is the hex key of
// user_key, so loop_message's default author is the owner.
const std::string kLoopOwner = user_key().public_key().to_hex();

// An event of `author` in the channel (h tag), naming the bot when `mention`.
nostr::Event loop_message(std::string content, const nostr::SecretKey& author = user_key(), bool mention = true,
                          nostr::Tags extra = {}) {
    nostr::Tags tags{{"h", kChannel1.to_string()}};
    if (mention) tags.push_back({"p", kPub1});
    for (auto& t : extra) tags.push_back(std::move(t));
    // Every loop message has kind 9 and the same created_at. Messages from one author in one
    // channel therefore get distinct ids only through their content or tags, which is why tests
    // vary the content.
    return make_event(9, 1'700'000'100, std::move(tags), std::move(content), author);
}

// The author gate, scripted: every event noted, all admitted (or none).
asio::awaitable<std::optional<AdmittedEvent>> loop_scripted_gate(std::vector<std::string>* gated, InboundRelayEvent inbound,
                                                                 bool admit) {
    // The content is noted before the decision, so a refusing gate still shows which events
    // reached it.
    gated->push_back(inbound.event.content);
    std::optional<AdmittedEvent> admitted;
    if (admit) {
        // The admitted author is the hex of the event's own signing key.
        std::string author = inbound.event.pubkey.to_hex();
        admitted.emplace(AdmittedEvent{std::move(inbound), std::move(author)});
    }
    co_return admitted;
}

// Each test calls build to get a fresh record. Tests that call it twice start over with new
// channels, but the log capture is a fixture member and keeps its records across builds.
class LoopRecord : public ::testing::Test {
protected:
    // Time moves only when a test advances this clock, and that is how timers are made to fire.
    pf::ManualClock clock = clock_at_now();
    pf::Runtime rt{2};
    // Debug level is captured because several assertions look for debug-level records.
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::unique_ptr<LoopState> st;
    // These three channel ends are optional so a test can reset one to close that channel and
    // watch how the loop reacts.
    std::optional<pf::Channel<RelayEventItem>::Sender> events_tx;
    std::optional<pf::Channel<RelayCommand>::Receiver> commands_rx;
    std::optional<pf::Channel<nostr::Event>::Sender> control_tx;
    // The relay's own key. Build publishes its public hex as the relay key, so notifications it
    // signs pass the relay-signature check.
    nostr::SecretKey relay_secret = key_of('d');

    void build(std::vector<std::string> extra = {}) {
        // The base arguments are a local relay URL, the fake agent, replies to anyone and
        // kLoopOwner as owner. Extra flags are appended after them.
        std::vector<std::string> args{"--relay-url", "ws://127.0.0.1:9", "--agent-command", kFakeAgent, "--respond-to",
                                      "anyone", "--agent-owner", kLoopOwner};
        args.insert(args.end(), extra.begin(), extra.end());
        Config config = make_config(args);
        // The shutdown signal starts false. The record keeps both ends, so a test raises the stop
        // with shutdown_tx.send(true).
        auto [tx, rx] = ShutdownSignal::make(false);
        auto [started_tx, started_rx] = LoopStarted::make();
        st = std::make_unique<LoopState>(rt.executor(), clock, std::move(config), rx, tx, std::move(started_tx));
        // There is one agent slot, so slot 0 is the only one, and the circuits are sized to match
        // at the end of build.
        st->dispatch.emplace(new_dispatch_state(rt.executor(), std::vector<AgentSlot>(1)));
        st->queue.emplace(new_event_queue(DedupMode::Queue, clock));
        // Relay events are bounded at 64 and control frames at 8. Commands are unbounded, so the
        // loop's sends never wait on the test draining them.
        auto [ev_tx, ev_rx] = pf::Channel<RelayEventItem>::bounded(64);
        auto [cmd_tx, cmd_rx] = pf::Channel<RelayCommand>::unbounded();
        auto [ctl_tx, ctl_rx] = pf::Channel<nostr::Event>::bounded(8);
        events_tx.emplace(std::move(ev_tx));
        commands_rx.emplace(std::move(cmd_rx));
        control_tx.emplace(std::move(ctl_tx));
        // The handle gets the receiving ends, so whatever the test sends is what the loop reads.
        // It also gets the command sender, whose receiver commands() drains.
        st->relay.emplace(RelayHandle{std::nullopt, std::move(ev_rx), std::nullopt, std::move(ctl_rx),
                                      RelayCommandSender(std::move(cmd_tx)), *pf::HttpClient::create(),
                                      key_credentials(), st->config.relay_url, RelayEnvironment{}});
        st->relay->relay_key->set(relay_secret.public_key().to_hex());
        st->agent_pubkey_hex = kPub1;
        st->author_gate = new_author_gate_state(kLoopOwner);
        st->rules = *resolve_subscription_rules(st->config);
        st->runtime = std::make_shared<HarnessRuntime>();
        // Builds the loop's wait sources from the config. The timer fields that tests inspect stay
        // empty for features switched off by flags such as --no-presence.
        create_loop_sources(*st);
        st->circuits.assign(1, AgentCircuit{});
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Every awaited step is bounded by 30 seconds, so a wait that never completes fails the
        // test instead of hanging it.
        return zorv::testing::run_within(rt, std::move(task), 30s);
    }
    // Arms one iteration, waits for its first event and returns only the source number. The event
    // is taken from its source but not handled, so the next poll sees the next source.
    std::size_t poll() {
        const LoopArming arming = prepare_loop_iteration(*st);
        return loop_source_of(run(poll_loop_event(*st, arming)));
    }
    // Arms, waits and handles one iteration the way the loop does, returning whether it continues
    // or stops.
    LoopStep handle_next() {
        const LoopArming arming = prepare_loop_iteration(*st);
        return run([this, arming]() -> asio::awaitable<LoopStep> {
            LoopEvent event = co_await poll_loop_event(*st, arming);
            co_return co_await handle_loop_event(*st, std::move(event));
        }());
    }
    // Drains every command sent so far without waiting. An empty result means nothing was sent
    // since the last drain.
    std::vector<RelayCommand> commands() {
        std::vector<RelayCommand> out;
        while (auto c = commands_rx->try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // A membership notification for the channel, signed by the relay unless another key is given.
    InboundRelayEvent notification(std::uint16_t kind, std::int64_t created_at, const pf::Uuid& channel = kChannel1,
                                   std::optional<nostr::SecretKey> signer = std::nullopt, std::string content = "") {
        // The h tag names the channel and the p tag names the bot, as in loop_message, but the
        // signer defaults to the relay's key.
        nostr::Tags tags{{"h", channel.to_string()}, {"p", kPub1}};
        return InboundRelayEvent{make_event(kind, created_at, std::move(tags), std::move(content), signer ? *signer : relay_secret),
                                 0, channel};
    }
    void apply(InboundRelayEvent e) { run(apply_membership_notification(*st, std::move(e))); }
    void queue_message(const SessionScope& scope, std::string content = "hello") {
        // The message is enqueued as coming from the owner, with reason mention and no original,
        // under the given scope.
        st->queue->enqueue_inbound_event({loop_message(std::move(content)), kChannel1, kLoopOwner, "mention", std::nullopt},
                                         scope);
    }
    PooledAgent idle_agent() { return PooledAgent{AgentProcess(rt.executor(), clock)}; }
};

TEST(LoopIntake, OwnerCommandsNeedAllFourConditions) {
    const auto owner = std::optional<std::string>(kLoopOwner);
    const auto stranger = key_of('e');
    struct Case {
        const char* name;
        nostr::Event event;
        std::optional<std::string> owner;
        std::optional<OwnerCommand> command;
    };
    // Each case differs from plain in one respect. Only the exact lowercase command counts, after
    // trimming blanks and line breaks around it. It also needs a p tag naming the bot, the owner
    // as author and a known owner. The kind 1 case, with the same text and p tag but no channel
    // tag, is refused too.
    const std::vector<Case> cases = {
        {"plain", loop_message("!shutdown"), owner, OwnerCommand::Shutdown},
        {"blanks and line breaks", loop_message(" \n\t!cancel \r\n"), owner, OwnerCommand::Cancel},
        {"rotate", loop_message("!rotate"), owner, OwnerCommand::Rotate},
        {"start", loop_message("!start\n"), owner, OwnerCommand::Start},
        {"other case", loop_message("!Shutdown"), owner, std::nullopt},
        {"further words", loop_message("!shutdown now"), owner, std::nullopt},
        {"no p tag", loop_message("!shutdown", user_key(), false), owner, std::nullopt},
        {"p tag of another key", loop_message("!shutdown", user_key(), false, {{"p", std::string(64, 'f')}}), owner,
         std::nullopt},
        {"another author", loop_message("!shutdown", stranger), owner, std::nullopt},
        {"no owner", loop_message("!shutdown"), std::nullopt, std::nullopt},
        {"another kind", make_event(1, 1, {{"p", kPub1}}, "!shutdown", user_key()), owner, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_command_of(c.event, kPub1, c.owner), c.command) << c.name;
}

TEST(LoopIntake, ScopeTable) {
    const std::string root(64, 'a');
    const std::string upper_root = "ABCDEF" + std::string(58, '0');
    const auto plain = loop_message("hi");
    const auto in_thread = loop_message("hi", user_key(), true, {{"e", root, "", "reply"}});
    const auto in_upper = loop_message("hi", user_key(), true, {{"e", upper_root, "", "reply"}});
    // A kind 40003 edit whose e tag points at the original's id; the EditOriginal supplies that
    // original's thread root.
    auto edit = make_event(40003, 1, {{"h", kChannel1.to_string()}, {"e", std::string(64, 'c')}}, "fixed", user_key());
    const EditOriginal original{std::string(64, 'c'), ThreadRef{{}, root, std::string(64, 'c')}};

    // With the first flag off, or the second flag on, every event maps to the channel's
    // conversation scope, whether or not it is a thread reply. With the first flag on and the
    // second off, a plain message goes to the main timeline and a reply goes to the thread of its
    // e tag's root.
    EXPECT_EQ(resolve_session_scope(false, kChannel1, false, in_thread, std::nullopt), SessionScope(ConversationScope{kChannel1}));
    EXPECT_EQ(resolve_session_scope(true, kChannel1, true, in_thread, std::nullopt), SessionScope(ConversationScope{kChannel1}));
    EXPECT_EQ(resolve_session_scope(true, kChannel1, false, plain, std::nullopt), SessionScope(MainScope{kChannel1}));
    EXPECT_EQ(resolve_session_scope(true, kChannel1, false, in_thread, std::nullopt), SessionScope(ThreadScope{kChannel1, root}));
    // Root ids are lowercased: ABCDEF followed by 58 zeros becomes abcdef followed by the same
    // zeros.
    EXPECT_EQ(resolve_session_scope(true, kChannel1, false, in_upper, std::nullopt),
              SessionScope(ThreadScope{kChannel1, "abcdef" + std::string(58, '0')}));
    // An edit takes its original's thread; without the original it has no thread position.
    EXPECT_EQ(resolve_session_scope(true, kChannel1, false, edit, original), SessionScope(ThreadScope{kChannel1, root}));
    EXPECT_EQ(resolve_session_scope(true, kChannel1, false, edit, std::nullopt), SessionScope(MainScope{kChannel1}));
}

TEST_F(LoopRecord, StopWinsThenTurnResultsBeforeRelayEventsAndSwitchedOffSourcesNeverFire) {
    // Presence and typing are off, so their timers can't interfere with the order checked below.
    build({"--no-presence", "--no-typing"});
    st->pool_ready = true;
    ASSERT_TRUE(events_tx->try_send(RelayEventItem(InboundRelayEvent{loop_message("queued"), 0, kChannel1})));
    st->steer_tx->try_send(SteerAckReport{std::nullopt, kChannel1, ConversationScope{kChannel1}, std::string(64, '1'), "t-0"});
    st->dispatch->result_sender.try_send(
        TurnCompletion{idle_agent(), "t1", TurnOrigin::heartbeat(), std::nullopt, turn_outcome::Ok{}});
    st->shutdown_tx.send(true);
    // Sources are numbered: 0 is the stop, 2 turn results, 4 steer acknowledgements, 10 relay
    // events and 12 the drain timer. The stop was raised last yet comes out first, then 2, 4 and
    // 10 in that order, whatever the order of arrival.
    EXPECT_EQ(poll(), 0u);
    EXPECT_EQ(poll(), 2u);
    EXPECT_EQ(poll(), 4u);
    EXPECT_EQ(poll(), 10u);
    // With the pool not ready, turn results are not waited for.
    st->pool_ready = false;
    st->dispatch->result_sender.try_send(
        TurnCompletion{idle_agent(), "t2", TurnOrigin::heartbeat(), std::nullopt, turn_outcome::Ok{}});
    ASSERT_TRUE(events_tx->try_send(RelayEventItem(InboundRelayEvent{loop_message("later"), 0, kChannel1})));
    // The t2 result is still queued, yet the relay event at 10 comes out, and the polls below
    // never see source 2 either.
    EXPECT_EQ(poll(), 10u);

    // Presence, typing, heartbeat and inactivity are off: only the drain timer ticks.
    EXPECT_FALSE(st->presence_timer || st->typing_timer || st->heartbeat_timer || st->inactivity_timer ||
                 st->idle_check_timer);
    for (int i = 0; i < 3; ++i) {
        // Each 61-second step yields only the drain tick at 12, while the unread t2 result keeps
        // waiting.
        clock.advance(61s);
        EXPECT_EQ(poll(), 12u);
    }
}

TEST_F(LoopRecord, TimersMakeUpMissedTicksExceptTheDrain) {
    build({"--exit-after-inactivity", "10"});
    // Nine seconds pass before the first poll.
    clock.advance(9s);
    // The drain tick is late once; the typing ticks missed are delivered, one each.
    std::vector<std::size_t> fired;
    for (int i = 0; i < 4; ++i) fired.push_back(poll());
    // The drain tick at 12 is delivered once for the whole delay. The typing source 16 delivers
    // three missed ticks, one per poll.
    EXPECT_EQ(fired, (std::vector<std::size_t>{12, 16, 16, 16}));
    EXPECT_EQ(st->inactivity_timer->period(), 10s);
    // A 10-second bound gets a 10-second inactivity period, so one more second makes the
    // inactivity source 11 due.
    clock.advance(1s);
    EXPECT_EQ(poll(), 11u);
}

TEST_F(LoopRecord, InactivityBoundStopsAtTheFirstTickPastIt) {
    build({"--exit-after-inactivity", "45", "--no-presence", "--no-typing"});
    // A 45-second bound is checked every 30 seconds.
    EXPECT_EQ(st->inactivity_timer->period(), 30s);
    clock.advance(30s);
    // Queued but undispatched events do not hold the bound off.
    queue_message(ConversationScope{kChannel1});
    std::vector<std::size_t> fired;
    // Each pass polls and handles one event. When the inactivity source 11 has fired and less than
    // 60 seconds have passed since the last activity, the clock moves 30 seconds more. Ten passes
    // at most end the search.
    while (!logs.contains(log::Level::Info, "zorv_acp", "inactivity bound reached — exiting gracefully")) {
        const LoopArming arming = prepare_loop_iteration(*st);
        LoopEvent event = run(poll_loop_event(*st, arming));
        fired.push_back(loop_source_of(event));
        run(handle_loop_event(*st, std::move(event)));
        if (fired.size() > 10) break;
        if (fired.back() == 11 && clock.now() - st->last_activity < 60s) clock.advance(30s);
    }
    ASSERT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "inactivity bound reached — exiting gracefully"));
    // The tick at 30 seconds is under the 45-second bound and the one at 60 is the first past it.
    // So the service exits 60 seconds after the last activity, while the record still reports 45.
    EXPECT_EQ(clock.now() - st->last_activity, 60s);
    EXPECT_EQ(logs.find("zorv_acp", "inactivity bound reached — exiting gracefully")[0].field("inactivity_seconds"),
              "45");
    // The raised stop comes first on the next wait.
    EXPECT_EQ(handle_next(), LoopStep::Stop);
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "shutting down"));

    // A scope in flight or a heartbeat keeps the service up.
    build({"--exit-after-inactivity", "60"});
    clock.advance(60s);
    st->heartbeat_in_flight = true;
    // Each tick runs with one holder of activity: first a heartbeat, then a scope marked in
    // flight.
    inactivity_tick(*st);
    st->heartbeat_in_flight = false;
    st->queue->mark_in_flight(ConversationScope{kChannel1});
    inactivity_tick(*st);
    // The count is still 1 because the capture kept the first part's record across build, and
    // neither tick here added one.
    EXPECT_EQ(logs.find("zorv_acp", "inactivity bound reached — exiting gracefully").size(), 1u);
}

TEST_F(LoopRecord, SteerAcknowledgementsSettleByTheirOutcome) {
    build();
    const SessionScope scope = ConversationScope{kChannel1};
    struct Case {
        std::optional<SteerAck> ack;
        bool removed;
        bool signalled;
    };
    const std::vector<Case> cases = {
        {SteerAck{SteerAckKind::Accepted, "s-1", 0}, true, false},
        {SteerAck{SteerAckKind::Rejected, "no such method", -32601}, false, true},
        {SteerAck{SteerAckKind::Rejected, "bad params", -32602}, false, false},
        {SteerAck{SteerAckKind::Rejected, "other", 7}, false, false},
        {SteerAck{SteerAckKind::WriteFailed, "broken pipe", 0}, false, true},
        {SteerAck{SteerAckKind::NotSteerable, "", 0}, false, true},
        {SteerAck{SteerAckKind::UnrecognizedOutcome, "maybe", 0}, false, true},
        {SteerAck{SteerAckKind::TurnEnded, "", 0}, false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto label = steer_ack_debug_text(c.ack);
        // Each case starts from a fresh queue and no turns. The first message is taken as a batch,
        // so the scope is in flight with a deadline. Then the labelled message is queued and
        // withheld, as if it had been steered into the turn.
        st->queue.emplace(new_event_queue(DedupMode::Queue, clock));
        st->dispatch->in_flight_turns.clear();
        queue_message(scope, "first");
        ASSERT_TRUE(st->queue->take_next_batch());
        // The label is used as the content so each case's message gets its own id, and the same
        // label is checked in the log record below.
        queue_message(scope, label);
        const std::string id = st->queue->queue_of(scope)->back().event.id.to_hex();
        ASSERT_TRUE(st->queue->withhold_queued_event(scope, id));
        const auto deadline = *st->queue->in_flight_deadline(scope);
        auto [tx, rx] = pf::OneShot<ControlSignal>::make();
        auto& turn = st->dispatch->in_flight_turns[1];
        turn.scope = scope;
        turn.channel_id = kChannel1;
        turn.turn_id = "t-1";
        turn.control.emplace(std::move(tx));

        // Moving the clock 10 seconds makes an extended deadline strictly later than the recorded
        // one.
        clock.advance(10s);
        handle_steer_ack(*st, SteerAckReport{c.ack, kChannel1, scope, id, "t-1"});
        const auto* queued = st->queue->queue_of(scope);
        const bool back = queued && std::any_of(queued->begin(), queued->end(),
                                                [&](const QueuedEvent& e) { return e.event.id.to_hex() == id; });
        // Only an accepted steer removes the message. Every other outcome, including a missing
        // acknowledgement, puts it back, and in no case does it stay withheld.
        EXPECT_EQ(back, !c.removed) << label;
        EXPECT_EQ(st->queue->withheld_of(scope) && !st->queue->withheld_of(scope)->empty(), false) << label;
        const auto signal = rx.recv_branch().try_take();
        // The steer control signal is sent as a fallback for rejection code -32601, a failed
        // write, a turn that isn't steerable and an unrecognised outcome. It is not sent for other
        // rejection codes, an ended turn or no acknowledgement.
        EXPECT_EQ(signal.has_value() && *signal == ControlSignal::of(ControlSignalKind::Steer), c.signalled) << label;
        if (c.removed) {
            EXPECT_GT(*st->queue->in_flight_deadline(scope), deadline);
            // An accepted steer pushes the deadline to now plus the maximum turn duration plus the
            // extension buffer. The ledger maps the message id to the s-1 the acknowledgement
            // carried.
            EXPECT_EQ(*st->queue->in_flight_deadline(scope),
                      clock.now() + std::chrono::seconds(st->config.max_turn_duration_secs) + kDeadlineExtensionBuffer);
            EXPECT_EQ(st->dispatch->in_flight_turns[1].delivery_ledger.at(id), "s-1");
        }
        const auto record = logs.find("zorv_acp", "non-cancelling steer ack received").back();
        EXPECT_EQ(record.field("ack"), label);
        EXPECT_EQ(record.field("signal_fallback"), c.signalled ? "true" : "false") << label;
    }
    // A successful steer of a turn the loop no longer knows is reported, and its message, still
    // withheld, goes back to the queue: nothing tells that the turn answered it.
    st->dispatch->in_flight_turns.clear();
    queue_message(scope, "unknown turn");
    const std::string orphan = st->queue->queue_of(scope)->back().event.id.to_hex();
    ASSERT_TRUE(st->queue->withhold_queued_event(scope, orphan));
    handle_steer_ack(*st, SteerAckReport{SteerAck{SteerAckKind::Accepted, "s-9", 0}, kChannel1, scope, orphan, "t-9"});
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp", "successful steer lost its in-flight delivery ledger"));
    // The orphan is put back at the front of the queue, ahead of anything already waiting.
    EXPECT_EQ(st->queue->queue_of(scope)->front().event.id.to_hex(), orphan);
}

// A message steered into a running turn counts as delivered only when that turn ends with end_turn.
// However else it ends, the message goes back to the queue for the conversation's next turn:
// whether the agent confirmed the steer before the turn's end or only after it (the loop takes turn
// results before steer acknowledgements), and whatever other turn of the scope runs by then.
TEST_F(LoopRecord, ASteeredMessageCountsAsDeliveredOnlyWhenItsTurnEndsWithEndTurn) {
    namespace to = turn_outcome;
    const SessionScope scope = ConversationScope{kChannel1};
    enum class HandBack { None, Parked, Retried };
    struct Ending {
        std::string_view name;
        TurnOutcome outcome;
        HandBack batch;
        bool answered;
        std::optional<ControlSignalKind> owner_signal = std::nullopt;
    };
    // Each ending pairs a turn outcome with how its batch comes back: not at all, parked as
    // steered after a cancel-and-merge, or retried after an error. Only end_turn marks the steered
    // message answered, and the two owner endings carry the signal that stops the turn.
    const std::vector<Ending> endings = {
        {"end_turn", to::Ok{StopReason::EndTurn}, HandBack::None, true},
        {"max_tokens", to::Ok{StopReason::MaxTokens}, HandBack::None, false},
        {"paused", to::Ok{StopReason::Cancelled}, HandBack::None, false},
        {"cancel+merge", to::Cancelled{}, HandBack::Parked, false},
        {"agent error", to::Failed{AcpError::agent_reported(-32000, "llm: cut short")}, HandBack::Retried, false},
        // The owner's stop drops the batch on purpose, and what was steered into the turn with it.
        {"owner !cancel", to::Cancelled{}, HandBack::None, false, ControlSignalKind::Cancel},
        {"owner !rotate", to::Cancelled{}, HandBack::None, false, ControlSignalKind::Rotate},
    };
    // The agent confirms the steer before the turn's result, after it, after a second turn of the
    // scope has started, or never.
    enum class Answer { BeforeTheEnd, AfterTheEnd, AfterTheNextTurnStarted, Never };
    const std::pair<Answer, std::string_view> answers[] = {{Answer::BeforeTheEnd, "confirmed before the end"},
                                                           {Answer::AfterTheEnd, "confirmed after the end"},
                                                           {Answer::AfterTheNextTurnStarted, "confirmed in the next turn"},
                                                           {Answer::Never, "never answered"}};
    for (const Ending& ending : endings)
        for (const auto& [answer, label] : answers) {
            SCOPED_TRACE(fmt::format("{}, {}", ending.name, label));
            // Every combination builds a fresh record and clears the log capture, so record counts
            // start at zero for each one.
            build();
            logs.clear();
            queue_message(scope, "first");
            auto batch = st->queue->take_next_batch();
            ASSERT_TRUE(batch);
            // The turn's steer mailbox holds one request, and try_native_steer must place the
            // second message there for the test to answer it.
            auto [mail_tx, mail_rx] = pf::Channel<SteerRequest>::bounded(1);
            InFlightTurn& turn = st->dispatch->in_flight_turns[1];
            turn.scope = scope;
            turn.channel_id = kChannel1;
            turn.turn_id = "t-1";
            turn.steer.emplace(std::move(mail_tx));

            auto second = st->queue->enqueue_inbound_event(
                {loop_message("second"), kChannel1, kLoopOwner, "mention", std::nullopt}, scope);
            const std::string steered = second.event.id.to_hex();
            ASSERT_TRUE(try_native_steer(second, MultipleEventHandling::Steer, std::nullopt, *st->dispatch, *st->queue,
                                         *st->steer_tx, rt.executor()));
            std::optional<SteerRequest> request = mail_rx.try_recv();
            ASSERT_TRUE(request);
            // Never drops the request without sending its acknowledgement. A report for turn t-1
            // still arrives on the steer channel and is handled like any other.
            const auto settle_answer = [&] {
                if (answer == Answer::Never) request.reset();
                else request->ack.send(SteerAck{SteerAckKind::Accepted, "s-1", 0});
                std::optional<SteerAckReport> report;
                ASSERT_TRUE(eventually([&] { return (report = st->steer_rx->try_recv()).has_value(); }));
                EXPECT_EQ(report->turn_id, "t-1");
                handle_steer_ack(*st, std::move(*report));
            };
            const auto end_turn = [&] {
                // An owner ending first sends its cancel or rotate signal through the turn's
                // control channel, as the owner command would.
                if (ending.owner_signal) {
                    auto [control_tx, control_rx] = pf::OneShot<ControlSignal>::make();
                    st->dispatch->in_flight_turns[1].control.emplace(std::move(control_tx));
                    ASSERT_TRUE(signal_in_flight_task(*st->dispatch, scope, ControlSignal::of(*ending.owner_signal)));
                }
                // The returning agent holds session s-1 at generation 1 for the scope; the
                // delivered-context check at the end reads slot 0.
                PooledAgent agent = idle_agent();
                agent.session_tables.scope_sessions[scope] = "s-1";
                agent.session_tables.session_generations[scope] = 1;
                st->dispatch->assignments[scope] = ScopeAssignment{0, 1};
                std::optional<QueueBatch> back;
                if (ending.batch != HandBack::None) back = *batch;
                if (ending.batch == HandBack::Parked) back->steered = true;
                run(handle_turn_result(*st, TurnCompletion{std::move(agent), "t-1", TurnOrigin::channel(scope),
                                                           std::move(back), ending.outcome}));
            };

            std::vector<std::string> next;  // the ids of the scope's next batch
            // Completes the current turn and takes the scope's next batch, gathering parked and
            // fresh event ids alike.
            const auto take_next = [&] {
                st->queue->mark_complete(scope);
                clock.advance(10min);  // past a failed batch's backoff
                auto b = st->queue->take_next_batch();
                ASSERT_TRUE(b);
                for (const auto* list : {&b->parked, &b->events})
                    for (const auto& e : *list) next.push_back(e.event.id.to_hex());
            };
            if (answer == Answer::BeforeTheEnd) settle_answer();
            end_turn();
            // In the late case a third message starts turn t-2 of the same scope before the
            // confirmation arrives.
            if (answer == Answer::AfterTheNextTurnStarted) {
                queue_message(scope, "third");
                take_next();
                InFlightTurn& other = st->dispatch->in_flight_turns[2];
                other.scope = scope;
                other.channel_id = kChannel1;
                other.turn_id = "t-2";
            }
            if (answer != Answer::BeforeTheEnd) settle_answer();
            if (answer != Answer::AfterTheNextTurnStarted && st->queue->has_queued_events(scope)) take_next();

            // Worked case: end_turn with a confirmation counts as delivered, so the id is absent
            // from the next batch and present in the slot's delivered context. End_turn with no
            // answer, or any ending other than end_turn and the owner's two, sends it back exactly
            // once.
            const bool delivered = ending.answered && answer != Answer::Never;
            const bool dropped = ending.owner_signal.has_value();
            EXPECT_EQ(std::ranges::count(next, steered), delivered || dropped ? 0 : 1);
            if (dropped) {
                const auto records = logs.find("pool::prompt", "the owner stopped the turn — the messages steered into it are dropped");
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].field("event_ids"), steered);
            }
            EXPECT_FALSE(st->queue->withheld_of(scope));
            EXPECT_TRUE(st->dispatch->ended_steer_turns.empty());
            const auto& held = st->dispatch->slots[0]->session_tables.delivered_context[scope].delivered_events;
            EXPECT_EQ(held.contains(steered), delivered);
            // The second turn never inherits the first turn's steered message or its ledger entry.
            if (auto other = st->dispatch->in_flight_turns.find(2); other != st->dispatch->in_flight_turns.end()) {
                EXPECT_TRUE(other->second.steered_events.empty());
                EXPECT_TRUE(other->second.delivery_ledger.empty());
            }
        }
}

TEST_F(LoopRecord, OwnerCancelAndRotateReachOnlyTheirScope) {
    build({"--session-policy", "thread"});
    st->runtime->channel_state = std::make_shared<ChannelLookupContext>(
        attach_shared_caches(relay_api_for(st->config), std::map<pf::Uuid, ChannelInfo>{{kChannel1, [] { ChannelInfo i; i.name = "ops"; return i; }()}}));
    const std::string root(64, 'a');
    const SessionScope thread = ThreadScope{kChannel1, root};
    const SessionScope main = MainScope{kChannel1};
    auto [main_tx, main_rx] = pf::OneShot<ControlSignal>::make();
    st->dispatch->in_flight_turns[1].scope = main;
    st->dispatch->in_flight_turns[1].control.emplace(std::move(main_tx));
    // Commands sent through this helper reply in the thread of root, so they resolve to the thread
    // scope rather than the main timeline.
    const auto command = [&](std::string text) {
        return InboundRelayEvent{loop_message(std::move(text), user_key(), true, {{"e", root, "", "reply"}}), 0, kChannel1};
    };

    // No turn in the thread: the main timeline's turn keeps running.
    run(intake_relay_event(*st, command("!cancel")));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp", "!cancel received but no in-flight task — no-op"));
    EXPECT_TRUE(st->dispatch->in_flight_turns[1].control.has_value());

    auto [thread_tx, thread_rx] = pf::OneShot<ControlSignal>::make();
    st->dispatch->in_flight_turns[2].scope = thread;
    st->dispatch->in_flight_turns[2].control.emplace(std::move(thread_tx));
    // Blanks and a line break around the text still make a cancel. It reaches the thread's turn
    // while the main turn keeps its control.
    run(intake_relay_event(*st, command(" !cancel\n")));
    EXPECT_EQ(thread_rx.recv_branch().try_take(), std::optional(ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_TRUE(st->dispatch->in_flight_turns[1].control.has_value());

    // "!rotate" without a turn drops the idle sessions of the scope; with one it cancels it.
    st->dispatch->in_flight_turns.erase(2);
    PooledAgent agent = idle_agent();
    agent.session_tables.scope_sessions[thread] = "s-thread";
    agent.session_tables.scope_sessions[main] = "s-main";
    st->dispatch->slots[0].emplace(std::move(agent));
    // Both scopes have idle sessions on slot 0, but only the thread's is invalidated. The log
    // names it by thread and the first eight characters of its root.
    run(intake_relay_event(*st, command("!rotate")));
    auto rotated = logs.find("zorv_acp", "!rotate received — invalidated idle session for scope");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated[0].field("invalidated"), "1");
    EXPECT_EQ(rotated[0].field("scope"), "thread:aaaaaaaa");
    EXPECT_EQ(st->dispatch->slots[0]->session_tables.scope_sessions.count(main), 1u);
    // Without the e tag the rotate lands in the main scope, whose running turn gets the rotate
    // signal.
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("!rotate"), 0, kChannel1}));
    EXPECT_EQ(main_rx.recv_branch().try_take(), std::optional(ControlSignal::of(ControlSignalKind::Rotate)));
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "!rotate received — cancelling in-flight turn and rotating session"));

    // "!start" is only noted; "!shutdown" raises the stop, which the next wait sees first.
    run(intake_relay_event(*st, command("!start")));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "zorv_acp", "!start from owner — already running, ignored"));
    run(intake_relay_event(*st, command("!shutdown")));
    // The stop wins the next wait as source 0, and neither command was queued as a message.
    EXPECT_EQ(poll(), 0u);
    EXPECT_EQ(st->queue->waiting_scope_count(), 0u);
}

TEST_F(LoopRecord, SelfAuthoredEventsAndTheGate) {
    build();
    std::vector<std::string> gated;
    // The scripted gate admits every event and notes each one it sees.
    st->admission_steps.author_gate = [&gated](InboundRelayEvent inbound) { return loop_scripted_gate(&gated, std::move(inbound), true); };
    // The bot's own message, its own "!shutdown" included, is dropped before the commands.
    const nostr::SecretKey self = key_of('9');
    const nostr::Tags to_self{{"p", self.public_key().to_hex()}};
    st->agent_pubkey_hex = self.public_key().to_hex();
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("!shutdown", self, false, to_self), 0, kChannel1}));
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("mine", self, false, to_self), 0, kChannel1}));
    EXPECT_EQ(logs.find("zorv_acp", "dropping self-authored event").size(), 2u);
    EXPECT_TRUE(gated.empty());
    // A !shutdown from another key is not a command here; it is queued, and the shutdown check
    // below confirms no stop was raised.
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("!shutdown", key_of('a'), false, to_self), 0, kChannel1}));
    // A command text from another author is an ordinary message, queued under the conversation.
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("!cancel", key_of('e'), false, to_self), 0, kChannel1}));
    EXPECT_EQ(gated.back(), "!cancel");
    // Both the !shutdown and the !cancel from other keys are queued under the conversation, two in
    // all.
    EXPECT_EQ(st->queue->queued_count(ConversationScope{kChannel1}), 2u);
    EXPECT_FALSE(st->shutdown_rx.has_changed());

    // With --no-ignore-self the bot's own message reaches the gate. This gate refuses everything,
    // so nothing is queued.
    build({"--no-ignore-self"});
    st->agent_pubkey_hex = self.public_key().to_hex();
    st->admission_steps.author_gate = [&gated](InboundRelayEvent inbound) { return loop_scripted_gate(&gated, std::move(inbound), false); };
    run(intake_relay_event(*st, InboundRelayEvent{loop_message("mine again", self, false, to_self), 0, kChannel1}));
    EXPECT_EQ(gated.back(), "mine again");
    EXPECT_EQ(st->queue->waiting_scope_count(), 0u);
}

TEST_F(LoopRecord, MembershipNotificationsFromTheRelayOnly) {
    build();
    st->subscribed.insert(kChannel1);
    st->pool_ready = true;
    const SessionScope scope = ConversationScope{kChannel1};
    // A queued message, a typing entry and an idle session give the removal something to clean up.
    queue_message(scope, "dropped with the channel");
    st->typing[scope] = TypingPosition{};
    PooledAgent agent = idle_agent();
    agent.session_tables.scope_sessions[scope] = "s-1";
    st->dispatch->slots[0].emplace(std::move(agent));

    // Signed by another key while the relay's key is known: nothing changes, not even the id memory.
    auto forged = notification(44101, 100, kChannel1, key_of('e'));
    apply(forged);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp", "dropping membership notification not signed by the relay"));
    EXPECT_TRUE(commands().empty());
    // The forged event's id is not remembered, and the subscription stands.
    EXPECT_TRUE(st->membership.current_ids.empty());
    EXPECT_TRUE(st->subscribed.contains(kChannel1));

    auto removal = notification(44101, 100);
    // A removal signed by the relay sends one unsubscribe and marks the channel removed. It also
    // clears the channel's queue, typing entry and idle session, and the log counts the queue and
    // session as one each.
    apply(removal);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<relay_cmd::Unsubscribe>(sent[0]).channel_id, kChannel1);
    EXPECT_FALSE(st->subscribed.contains(kChannel1));
    EXPECT_TRUE(st->membership.removed_channels.contains(kChannel1));
    EXPECT_EQ(st->queue->waiting_scope_count(), 0u);
    EXPECT_TRUE(st->typing.empty());
    EXPECT_TRUE(st->dispatch->slots[0]->session_tables.scope_sessions.empty());
    auto cleaned = logs.find("zorv_acp", "cleaned up after membership removal");
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].field("drained"), "1");
    EXPECT_EQ(cleaned[0].field("invalidated"), "1");

    // The same id again, then an older addition: both dropped.
    apply(removal);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "zorv_acp", "skipping duplicate membership notification (same event_id)"));
    apply(notification(44100, 90));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "zorv_acp", "skipping stale membership notification (older than newest)"));
    EXPECT_TRUE(commands().empty());

    // An addition of the same second is applied: a subscription from its created_at.
    apply(notification(44100, 100, kChannel1, std::nullopt, "again"));
    sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto& subscribe = std::get<relay_cmd::Subscribe>(sent[0]);
    EXPECT_EQ(subscribe.channel_id, kChannel1);
    // The subscription starts at the notification's created_at, 100. It keeps the mention filter
    // because the channel's metadata is unresolved, as the warning states.
    EXPECT_EQ(subscribe.since, std::optional<std::uint64_t>(100));
    EXPECT_TRUE(subscribe.filter.require_mention);
    EXPECT_TRUE(st->subscribed.contains(kChannel1));
    EXPECT_FALSE(st->membership.removed_channels.contains(kChannel1));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp",
                              "channel metadata unresolved on join — keeping the mention filter (it may be a group chat); "
                              "unmentioned messages in this channel are not heard until restart"));
}

TEST_F(LoopRecord, MembershipIdsRotateAtOneThousand) {
    build();
    st->subscribed.insert(kChannel2);
    std::vector<InboundRelayEvent> sent;
    // A thousand additions for a channel already subscribed, each with its own content and a later
    // created_at, so each is new and none is stale.
    for (int i = 0; i < 1000; ++i) {
        sent.push_back(notification(44100, 100 + i, kChannel2, std::nullopt, std::to_string(i)));
        apply(sent.back());
    }
    // After the thousandth id the current set moves to the previous set and starts empty; the next
    // id begins the new current set.
    EXPECT_TRUE(st->membership.current_ids.empty());
    EXPECT_EQ(st->membership.previous_ids.size(), 1000u);
    apply(notification(44100, 2000, kChannel2, std::nullopt, "next"));
    EXPECT_EQ(st->membership.current_ids.size(), 1u);
    const auto before = logs.find("zorv_acp", "skipping duplicate membership notification (same event_id)").size();
    // The first id sent is still caught as a duplicate from the previous set, and none of the
    // additions for the already subscribed channel sent a command.
    apply(sent.front());
    EXPECT_EQ(logs.find("zorv_acp", "skipping duplicate membership notification (same event_id)").size(), before + 1);
    EXPECT_TRUE(commands().empty());
}

TEST_F(LoopRecord, UnknownRelayKeyAppliesWithOneWarning) {
    build();
    // With no relay key known, notifications signed by any key are applied.
    st->relay->relay_key->set(std::nullopt);
    apply(notification(44101, 1, kChannel1, key_of('e')));
    apply(notification(44101, 2, kChannel2, key_of('e')));
    // Each notification is applied and sends a command, but the warning about the unknown key is
    // logged only once.
    EXPECT_EQ(commands().size(), 2u);
    EXPECT_EQ(logs.find("zorv_acp", "relay key unknown — applying membership notifications without checking their author")
                  .size(),
              1u);
}

TEST_F(LoopRecord, RelayStreamEnd) {
    build();
    // The stream-ended marker: a reconnect is asked for and the loop goes on.
    ASSERT_TRUE(events_tx->try_send(RelayEventItem{}));
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<relay_cmd::Reconnect>(sent[0]));

    // A closed queue while commands are still taken: source 10 is switched off, once.
    events_tx.reset();
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    EXPECT_TRUE(st->relay_events_off);
    EXPECT_EQ(logs.find("zorv_acp", "relay event queue closed while the connection still takes commands — no longer "
                                    "reading relay events").size(),
              1u);
    clock.advance(1s);
    // With source 10 off, a second on the clock brings only the drain tick at 12.
    EXPECT_EQ(poll(), 12u);

    // The connection task gone: the error, then the stop one second later.
    build();
    // With both the event end and the command end closed, the loop reports the relay task as gone.
    events_tx.reset();
    commands_rx.reset();
    auto handled = pf::spawn(rt.executor(), [this]() -> asio::awaitable<LoopStep> {
        const LoopArming arming = prepare_loop_iteration(*st);
        LoopEvent event = co_await poll_loop_event(*st, arming);
        co_return co_await handle_loop_event(*st, std::move(event));
    });
    // The handling runs on its own task so the test can see the error appear before the stop,
    // which only comes once the clock has been advanced.
    ASSERT_TRUE(wait_logged(logs, "relay background task is gone: ", 30000ms, "zorv_acp"));
    EXPECT_TRUE(logs.contains(log::Level::Error, "zorv_acp", "relay background task is gone: Connection closed — exiting"));
    EXPECT_FALSE(handled.finished());
    // The clock moves in 100-millisecond steps until the task finishes, and the step it returns is
    // Stop.
    ASSERT_TRUE(advance_until(clock, [&] { return handled.finished(); }, 100ms));
    auto step = handled.join_blocking();
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, LoopStep::Stop);
}

TEST_F(LoopRecord, ControlFramesWithoutOwnerOrSeamAndTheClosedQueue) {
    build({"--relay-observer"});
    // The observer control receiver is moved from the relay handle into the record, where the loop
    // waits on it.
    st->observer_control.emplace(std::move(st->relay->observer_control));
    const auto frame = make_event(24133, 1, {{"p", kPub1}}, "x", user_key());
    control_tx->try_send(frame);
    // Without bot keys the frame is dropped with the warning that no owner is resolved.
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp", "observer control frame received but no owner resolved — dropping"));

    st->bot_keys.emplace(bot_key());
    // Bot keys are set but the control intake is emptied, so the frame is now dropped at debug
    // level instead.
    st->control_intake = {};
    control_tx->try_send(frame);
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "zorv_acp", "observer control frame dropped: no owner control in this build"));

    std::vector<std::string> seen;
    // A scripted intake records the owner it is given together with the frame content, showing
    // that the owner passed is kLoopOwner.
    st->control_intake = [&](const nostr::SecretKey&, nostr::Event event, DispatchState&, EventQueue&,
                             std::shared_ptr<const HarnessRuntime>, const std::optional<ObserverFeed>&,
                             const std::string& owner, RelayCommandSender) {
        seen.push_back(owner + ":" + event.content);
    };
    control_tx->try_send(frame);
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    EXPECT_EQ(seen, std::vector<std::string>{kLoopOwner + ":x"});

    // Closing the control channel is logged and clears the record's observer receiver, and the
    // loop still continues.
    control_tx.reset();
    EXPECT_EQ(handle_next(), LoopStep::Continue);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp", "relay observer control channel closed"));
    EXPECT_FALSE(st->observer_control);
}

}  // namespace
}  // namespace zorv::acp
