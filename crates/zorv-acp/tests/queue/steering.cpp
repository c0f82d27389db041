// Steering new messages into a running turn: the steer text byte for byte, the mailbox of one, the
// fallback signals by mode, and the one report per accepted steer however the turn answers. The
// running turn is played by the test: it takes requests from the mailbox and answers them (or not),
// and the test settles each report with the queue operations as the main loop does.
#include "support/acp_fixture.hpp"
#include "support/queue_support.hpp"

#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/queue/steering.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace zorv::acp {
namespace {

using namespace std::chrono_literals;
namespace pf = platform;
namespace log = platform::log;
namespace nostr = platform::nostr;

const pf::Uuid kSteeringChannel = test::kQueueChannel;
const SessionScope kScope = MainScope{kSteeringChannel};
// The owner and author keys differ only in their last hex digit, so owner-only modes can tell the
// two senders apart.
const std::string kOwner(64, '0');
const std::string kAuthor = std::string(63, '0') + "1";

// Each test starts with one turn of kScope already running, because SetUp calls start_turn. Every
// steer reports on the same ack channel, and the manual clock is advanced once per enqueued event.
class Steering : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{1};
    EventQueue queue{DedupMode::Queue, clock};
    DispatchState state = new_dispatch_state(rt.executor(), {});
    // ack_tx is handed to every try_native_steer call, and the reports it produces are read back
    // from ack_rx by next_report.
    SteerAckChannel::Sender ack_tx;
    SteerAckChannel::Receiver ack_rx;
    pf::OneShot<ControlSignal>::Receiver control;
    pf::Channel<SteerRequest>::Receiver mailbox;
    log::CaptureSink logs;
    std::uint64_t next_id = 1;

    // The ack channel must exist before start_turn, and it stays open across the several turns a
    // test may start.
    void SetUp() override {
        auto [tx, rx] = SteerAckChannel::unbounded();
        ack_tx = std::move(tx);
        ack_rx = std::move(rx);
        start_turn();
    }
    // A turn of the scope is running, with its mailbox and control channel.
    void start_turn() {
        add();
        auto batch = queue.take_next_batch();
        // ASSERT_TRUE inside a void helper returns only from start_turn, not from the calling
        // test.
        ASSERT_TRUE(batch);
        auto [control_tx, control_rx] = pf::OneShot<ControlSignal>::make();
        auto [steer_tx, steer_rx] = pf::Channel<SteerRequest>::bounded(kSteerMailboxCapacity);
        control = std::move(control_rx);
        mailbox = std::move(steer_rx);
        // Clearing first means the earlier turn's senders are dropped, so turn 1 is the only turn
        // known, holding just the new senders.
        state.in_flight_turns.clear();
        auto& turn = state.in_flight_turns[1];
        turn.scope = kScope;
        turn.control.emplace(std::move(control_tx));
        turn.steer.emplace(std::move(steer_tx));
    }
    // next_id gives each event its own id. created_at is fixed, so the Time line in the expected
    // steer text never varies.
    EnqueueOutcome add(std::uint16_t kind = 9, nostr::Tags tags = {}, std::string author = kAuthor) {
        // Advancing before each enqueue means no two events are stored under the same clock
        // reading.
        clock.advance(1ns);
        auto e = test::numbered_event(next_id++, 1748779200, kind, std::move(tags));
        e.pubkey = *nostr::PublicKey::from_hex(author);
        e.content = "hello";
        // "RULE" is the type that appears in the rendered zorv-event element of the steer text.
        return queue.enqueue_inbound_event({e, kSteeringChannel, author, "RULE", std::nullopt}, kScope);
    }
    // This returns the scope and thread reference when the message was handed to the running
    // turn's mailbox, and nullopt when the message stays queued or a fallback was used.
    std::optional<std::pair<SessionScope, ThreadRef>> steer(const EnqueueOutcome& o,
                                                            MultipleEventHandling mode = MultipleEventHandling::Steer,
                                                            std::optional<std::string> owner = std::nullopt) {
        return try_native_steer(o, mode, owner, state, queue, ack_tx, rt.executor());
    }
    // Reports do not arrive synchronously with the steer call. Polling up to 3000 times at 10 ms
    // gives them about 30 s before nullopt is returned.
    std::optional<SteerAckReport> next_report() {
        for (int i = 0; i < 3000; ++i) {
            if (auto r = ack_rx.try_recv()) return r;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::optional<ControlSignal> signalled() {
        // This is a non-blocking look at the one-shot control channel: it yields nullopt while no
        // signal has been sent.
        auto taken = control.recv_branch().try_take();
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }
    // The main loop's settlement of one report.
    void settle(const SteerAckReport& report) {
        const auto s = settle_steer_ack(report.ack);
        if (s.drop_withheld) queue.remove_queued_event(report.scope, report.event_id);
        if (s.release_withheld) queue.release_native_steer(report.scope, report.event_id);
        if (s.signal_fallback) signal_in_flight_task(state, report.scope, ControlSignal::of(ControlSignalKind::Steer));
    }
    // This gives the hex ids of the scope's queued events, in queue order, or an empty list when
    // the scope has no queue.
    std::vector<std::string> queued_ids() {
        std::vector<std::string> out;
        if (auto q = queue.queue_of(kScope))
            for (const auto& e : *q) out.push_back(e.event.id.to_hex());
        return out;
    }
};

// A "p" tag naming the owner becomes the handed thread's only mention. The message itself is
// withheld, neither queued nor signalled.
TEST_F(Steering, SteerTextReachesTheMailboxAndTheMessageIsWithheld) {
    auto second = add(9, {{"p", kOwner}});
    auto handed = steer(second);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->first, kScope);
    EXPECT_EQ(handed->second.mentions, std::vector<std::string>{kOwner});
    // The request waits in the mailbox until the turn, played here by the test, takes it.
    auto request = mailbox.try_recv();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->texts.size(), 1u);
    const std::string npub = nostr::to_npub(*nostr::PublicKey::from_hex(kAuthor));
    // The text has an empty wrapper element, then the event block (id, channel, kind, npub with
    // hex, time, content, raw tags as JSON, parsed mentions), then the closing note.
    EXPECT_EQ(request->texts[0],
              "<new-message-arrived-while-you-were-working>\n\n</new-message-arrived-while-you-were-working>\n\n"
              "<zorv-event type=\"RULE\">\nEvent ID: " + second.event.id.to_hex() + "\nChannel: " + kSteeringChannel.to_string() +
                  "\nKind: 9\nFrom: " + npub + " (hex: " + kAuthor +
                  ")\nTime: 2025-06-01T12:00:00+00:00\nContent: hello\nTags: [[\"p\",\"" + kOwner +
                  "\"]]\nParsed: mentions=[" + kOwner +
                  "]\n</zorv-event>\n\nNote: A new message arrived while you were working. Continue your in-progress "
                  "work and incorporate the new message if it's relevant; if it's unrelated, you may briefly "
                  "acknowledge it and carry on.");
    EXPECT_TRUE(queued_ids().empty());
    ASSERT_TRUE(queue.withheld_of(kScope));
    EXPECT_EQ(queue.withheld_of(kScope)->front().event.id, second.event.id);
    // A steer handed over natively sends no control signal to the turn.
    EXPECT_FALSE(signalled());

    // Accepted: one report; settling it forgets the message for good.
    ASSERT_TRUE(request->ack.send(SteerAck{SteerAckKind::Accepted, "sess-9", 0}));
    auto report = next_report();
    ASSERT_TRUE(report && report->ack);
    EXPECT_EQ(report->ack->kind, SteerAckKind::Accepted);
    EXPECT_EQ(report->event_id, second.event.id.to_hex());
    EXPECT_EQ(report->channel_id, kSteeringChannel);
    // Accepted settles as a drop, so the withheld message is not put back into the queue.
    settle(*report);
    EXPECT_FALSE(queue.withheld_of(kScope));
    EXPECT_TRUE(queued_ids().empty());
}

// The second steer still fills the mailbox, so the third is refused. The refusal is logged with
// reason mailbox_full, a Steer signal is sent, and the third message stays queued.
TEST_F(Steering, AFullMailboxFallsBackToCancelAndMerge) {
    auto second = add();
    ASSERT_TRUE(steer(second));
    auto third = add();
    EXPECT_FALSE(steer(third));  // the turn has not taken the second yet
    auto records = logs.find("zorv_acp", "non-cancelling steer not accepted — falling back to cancel+merge");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("reason"), "mailbox_full");
    EXPECT_EQ(records[0].field("channel"), kSteeringChannel.to_string());
    EXPECT_EQ(signalled(), ControlSignal::of(ControlSignalKind::Steer));
    EXPECT_EQ(queued_ids(), std::vector<std::string>{third.event.id.to_hex()});
    // The turn ends without answering the steer it never took: the report has no answer and the
    // message goes back to the front.
    mailbox = {};
    state.in_flight_turns.clear();
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->ack);
    // An unanswered report settles as a release, so the second message goes back ahead of the
    // third.
    settle(*report);
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{second.event.id.to_hex(), third.event.id.to_hex()}));
    // With no turn left, nothing is handed over: the message just waits.
    auto fourth = add();
    EXPECT_FALSE(steer(fourth));
    EXPECT_EQ(logs.find("zorv_acp", "non-cancelling steer not accepted — falling back to cancel+merge")[1].field("reason"),
              "task_absent");
}

// No case reaches the mailbox or withholds its message. Queue mode sends no signal and Interrupt
// always interrupts. OwnerInterrupt interrupts only when the author is the known owner. An edit
// under Steer falls back to a Steer signal.
TEST_F(Steering, ModesAndEdits) {
    struct Case {
        const char* name;
        MultipleEventHandling mode;
        std::optional<std::string> owner;
        std::string author;
        std::uint16_t kind;
        std::optional<ControlSignalKind> signal;
    };
    const Case cases[] = {
        {"queue", MultipleEventHandling::Queue, kOwner, kOwner, 9, std::nullopt},
        {"interrupt", MultipleEventHandling::Interrupt, std::nullopt, kAuthor, 9, ControlSignalKind::Interrupt},
        {"owner-interrupt, the owner", MultipleEventHandling::OwnerInterrupt, kOwner, kOwner, 9,
         ControlSignalKind::Interrupt},
        {"owner-interrupt, someone else", MultipleEventHandling::OwnerInterrupt, kOwner, kAuthor, 9, std::nullopt},
        {"owner-interrupt, no owner known", MultipleEventHandling::OwnerInterrupt, std::nullopt, kOwner, 9, std::nullopt},
        {"steer, an edit", MultipleEventHandling::Steer, std::nullopt, kAuthor, 40003, ControlSignalKind::Steer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's turn is completed in the queue before start_turn takes a new batch
        // for this case.
        queue.mark_complete(kScope);
        start_turn();
        nostr::Tags tags;
        // The edit kind carries an "e" tag whose value is a 64-character hex id.
        if (c.kind == 40003) tags = {{"e", std::string(64, 'e')}};
        auto o = add(c.kind, tags, c.author);
        EXPECT_FALSE(steer(o, c.mode, c.owner));
        EXPECT_FALSE(mailbox.try_recv());
        EXPECT_FALSE(queue.withheld_of(kScope));
        auto sent = signalled();
        // A signal's presence is checked for every case, and its kind only when one was both
        // expected and sent.
        EXPECT_EQ(sent.has_value(), c.signal.has_value());
        if (c.signal && sent) {
            EXPECT_EQ(sent->kind, *c.signal);
        }
    }
    // A scope not in flight, or an event not stored: nothing.
    queue.mark_complete(kScope);
    auto idle = add();
    EXPECT_FALSE(steer(idle));
    EXPECT_FALSE(mailbox.try_recv());
}

// Only Accepted drops the message. Every other outcome, including no answer at all, releases it. A
// fallback signal follows a write failure, NotSteerable, an unrecognized outcome, or a Rejected
// with -32601 (JSON-RPC method not found), but not -32603, TurnEnded or a missing answer.
TEST(SteerSettlement, FromEachAnswer) {
    struct Case {
        std::optional<SteerAck> ack;
        SteerSettlement expected;
    };
    const Case cases[] = {
        {SteerAck{SteerAckKind::Accepted, "s", 0}, {true, false, false}},
        {SteerAck{SteerAckKind::TurnEnded, "", 0}, {false, true, false}},
        {std::nullopt, {false, true, false}},
        {SteerAck{SteerAckKind::WriteFailed, "broken pipe", 0}, {false, true, true}},
        {SteerAck{SteerAckKind::NotSteerable, "", 0}, {false, true, true}},
        {SteerAck{SteerAckKind::UnrecognizedOutcome, "odd", 0}, {false, true, true}},
        {SteerAck{SteerAckKind::Rejected, "no such method", -32601}, {false, true, true}},
        {SteerAck{SteerAckKind::Rejected, "internal", -32603}, {false, true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(settle_steer_ack(c.ack), c.expected);
}

// Every way the running turn can treat a steer: answered with each kind, dropped unanswered, its
// mailbox closed before it took the request. Each handed-over steer yields exactly one report and
// its message ends either forgotten (accepted) or at the front of the queue; none is lost.
TEST_F(Steering, EveryTurnBehaviourSettlesEverySteer) {
    enum class Turn { Answer, Drop, CloseMailbox };
    struct Case {
        const char* name;
        Turn turn;
        SteerAck answer;
    };
    const Case cases[] = {
        {"accepted", Turn::Answer, {SteerAckKind::Accepted, "sess", 0}},
        {"rejected, method missing", Turn::Answer, {SteerAckKind::Rejected, "m", -32601}},
        {"rejected, other", Turn::Answer, {SteerAckKind::Rejected, "m", -32603}},
        {"write failed", Turn::Answer, {SteerAckKind::WriteFailed, "w", 0}},
        {"not steerable", Turn::Answer, {SteerAckKind::NotSteerable, "", 0}},
        {"unrecognized", Turn::Answer, {SteerAckKind::UnrecognizedOutcome, "x", 0}},
        {"turn ended", Turn::Answer, {SteerAckKind::TurnEnded, "", 0}},
        {"dropped unanswered", Turn::Drop, {}},
        {"mailbox closed first", Turn::CloseMailbox, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.mark_complete(kScope);
        while (queue.take_next_batch()) queue.mark_complete(kScope);
        start_turn();
        // Closing the mailbox before steering makes the hand-over fail. The message then stays
        // queued, a Steer signal is sent and no report is made.
        if (c.turn == Turn::CloseMailbox) mailbox = {};
        auto o = add();
        const std::string id = o.event.id.to_hex();
        const bool handed = steer(o).has_value();
        EXPECT_EQ(handed, c.turn != Turn::CloseMailbox);
        if (!handed) {
            EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
            EXPECT_EQ(signalled(), ControlSignal::of(ControlSignalKind::Steer));
            EXPECT_FALSE(ack_rx.try_recv());
            continue;
        }
        auto request = mailbox.try_recv();
        ASSERT_TRUE(request);
        if (c.turn == Turn::Answer) {
            ASSERT_TRUE(request->ack.send(c.answer));
        }
        // Releasing the request drops its reply sender. In the Drop case, that is what yields the
        // report with no answer.
        request.reset();
        auto report = next_report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->ack.has_value(), c.turn == Turn::Answer);
        settle(*report);
        EXPECT_FALSE(ack_rx.try_recv());  // exactly one
        EXPECT_FALSE(queue.withheld_of(kScope));
        const bool accepted = c.turn == Turn::Answer && c.answer.kind == SteerAckKind::Accepted;
        EXPECT_EQ(queued_ids(), accepted ? std::vector<std::string>{} : std::vector<std::string>{id});
        // The expected signal is read from settle_steer_ack itself, so this check follows the
        // settlement table.
        const bool fallback = settle_steer_ack(report->ack).signal_fallback;
        EXPECT_EQ(signalled().has_value(), fallback);
    }
}

// The steer goes through the real connection of a running prompt: the agent at the far end of the
// pipes reads the steer request whose prompt is the steer text, and its answer (or the end of the
// turn without one) comes back as one report.
TEST(SteerThroughConnection, TheAgentReadsTheSteerTextAndItsAnswerIsReported) {
    using testing::PipeAgent;
    pf::ManualClock clock;
    pf::Runtime rt{2};
    PipeAgent agent;
    PooledAgent pooled{agent.connect(rt.executor(), clock)};
    // The active run id is what the steer request sends as expectedRunId.
    pooled.process.active_run_id = "run-1";
    EventQueue queue(DedupMode::Queue, clock);
    auto state = new_dispatch_state(rt.executor(), {});
    auto [ack_tx, ack_rx] = SteerAckChannel::unbounded();
    auto [steer_tx, steer_rx] = pf::Channel<SteerRequest>::bounded(kSteerMailboxCapacity);
    // The connection takes the mailbox receiver, so requests sent on steer_tx are written to the
    // agent as steer requests.
    install_steer_rx(pooled, std::move(steer_rx));
    // This in-flight turn has a steer sender but no control sender.
    state.in_flight_turns[1].scope = kScope;
    state.in_flight_turns[1].steer.emplace(std::move(steer_tx));

    // Each event id is n rendered as 64 hex digits, so the ids are distinct and known in advance.
    auto add = [&](std::uint64_t n) {
        clock.advance(1ns);
        nostr::Event e;
        e.id = *nostr::EventId::from_hex(fmt::format("{:064x}", n));
        e.pubkey = *nostr::PublicKey::from_hex(kAuthor);
        e.kind = 9;
        e.content = "more";
        return queue.enqueue_inbound_event({e, kSteeringChannel, kAuthor, "RULE", std::nullopt}, kScope);
    };
    // Taking the first message as a batch puts the scope in flight before the prompt starts.
    add(1);
    ASSERT_TRUE(queue.take_next_batch());
    auto turn = testing::start(rt, send_prompt(pooled.process, 100s, 100s, "s", "hi"));
    // The agent must first read the prompt request, so that the next thing it reads is the steer.
    ASSERT_TRUE(agent.heard());  // the prompt

    auto second = add(2);
    ASSERT_TRUE(try_native_steer(second, MultipleEventHandling::Steer, std::nullopt, state, queue, ack_tx, rt.executor()));
    auto sent = agent.heard_json();
    EXPECT_EQ(sent.at("method"), pf::json::value("_wenlo/unstable/session/steer"));
    EXPECT_EQ(sent.at("params").at("expectedRunId"), pf::json::value("run-1"));
    EXPECT_EQ(sent.at("params").at("prompt").at(0).at("text"),
              pf::json::value(steer_text(kSteeringChannel, second.event, "RULE")));
    // The answer's id 1 matches the steer request, and the prompt stays open. The report that
    // follows is Accepted.
    agent.say(R"({"jsonrpc":"2.0","id":1,"result":{"runId":"run-1","messageId":"m"}})");
    std::optional<SteerAckReport> report;
    for (int i = 0; i < 3000 && !report; ++i) {
        report = ack_rx.try_recv();
        if (!report) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(report && report->ack);
    EXPECT_EQ(*report->ack, (SteerAck{SteerAckKind::Accepted, "s", 0}));
    EXPECT_EQ(report->event_id, second.event.id.to_hex());

    // A third message while no steer waits is handed over too; the turn ends before its answer.
    auto third = add(3);
    ASSERT_TRUE(try_native_steer(third, MultipleEventHandling::Steer, std::nullopt, state, queue, ack_tx, rt.executor()));
    EXPECT_EQ(agent.heard_json().at("method"), pf::json::value("_wenlo/unstable/session/steer"));
    // Answering id 0, the prompt, ends the turn before the steer request gets an answer.
    agent.say(R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})");
    // value_or(Refusal) turns a missing stop reason into a value that fails the comparison.
    EXPECT_EQ(testing::finish(turn).value_or(StopReason::Refusal), StopReason::EndTurn);
    report.reset();
    for (int i = 0; i < 3000 && !report; ++i) {
        report = ack_rx.try_recv();
        if (!report) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(report);
    // When the turn ends first, either no answer or TurnEnded is accepted, but in both cases there
    // must be exactly one report.
    EXPECT_TRUE(!report->ack || report->ack->kind == SteerAckKind::TurnEnded);
    EXPECT_EQ(report->event_id, third.event.id.to_hex());
    EXPECT_FALSE(ack_rx.try_recv());
}

}  // namespace
}  // namespace zorv::acp
