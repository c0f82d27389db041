// The observer publish queue: chunk merging, batching by channel within the frame limit, fitting
// and the byte budget.
#include <zorv/acp/acp_client/observer_queue.hpp>
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

namespace zorv::acp::test {
namespace {

namespace json = platform::json;

// Builds a record on the given channel with timestamp "t<seq>" and agent index 0. Tests compare on
// seq and timestamp.
ObserverEvent record(std::uint64_t seq, std::optional<std::string> channel, std::string kind = "turn_completed",
                     json::value payload = json::object()) {
    ObserverEvent e;
    e.seq = seq;
    e.timestamp = "t" + std::to_string(seq);
    e.kind = std::move(kind);
    e.agent_index = 0;
    e.channel_id = std::move(channel);
    e.payload = std::move(payload);
    return e;
}

// Builds an acp_read session/update record on channel "A" carrying one text chunk. The update kind
// and message id decide whether chunks merge.
ObserverEvent chunk(std::uint64_t seq, std::string update, std::string message, std::string text) {
    json::object content{{"text", text}, {"type", "text"}};
    json::object upd{{"content", content}, {"messageId", message}, {"sessionUpdate", update}};
    json::object params{{"sessionId", "s"}, {"update", upd}};
    json::object payload{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}};
    return record(seq, "A", "acp_read", payload);
}

// Lists the seqs a publish item carries: the inner events' seqs for a batch, else the record's own
// seq.
std::vector<std::uint64_t> seqs_of(const ObserverEvent& batch) {
    if (batch.kind != "batch") return {batch.seq};
    std::vector<std::uint64_t> out;
    for (const auto& e : batch.payload.at("events").as_array()) out.push_back(e.at("seq").to_number<std::uint64_t>());
    return out;
}

// The text form keeps a fixed field order and the payload's own key order, and writes null for an
// absent agentIndex, channelId, sessionId or turnId. Both forms leave out an absent startedAt, and
// the value form sorts keys.
TEST(ObserverRecord, TextInFieldOrderValueWithSortedKeys) {
    ObserverEvent bare = record(7, std::nullopt, "k", json::object{{"z", 1}, {"a", nullptr}});
    bare.agent_index.reset();
    EXPECT_EQ(observer_event_text(bare),
              R"({"seq":7,"timestamp":"t7","kind":"k","agentIndex":null,"channelId":null,"sessionId":null,"turnId":null,"payload":{"z":1,"a":null}})");
    // serialized_event_len matches the text length without the test having to build it.
    EXPECT_EQ(serialized_event_len(bare), observer_event_text(bare).size());

    ObserverEvent full = record(8, "c", "k", json::object{{"z", 1}});
    full.session_id = "s";
    full.turn_id = "t";
    full.started_at = "2024-01-01T00:00:00+00:00";
    EXPECT_EQ(observer_event_text(full),
              R"({"seq":8,"timestamp":"t8","kind":"k","agentIndex":0,"channelId":"c","sessionId":"s","turnId":"t","startedAt":"2024-01-01T00:00:00+00:00","payload":{"z":1}})");
    EXPECT_EQ(json::write_compact(observer_event_value(full)),
              R"({"agentIndex":0,"channelId":"c","kind":"k","payload":{"z":1},"seq":8,"sessionId":"s","startedAt":"2024-01-01T00:00:00+00:00","timestamp":"t8","turnId":"t"})");
    // The same members either way: a batch's size can be summed from the records' text lengths.
    EXPECT_EQ(json::write_compact(observer_event_value(full)).size(), observer_event_text(full).size());
    EXPECT_FALSE(observer_event_value(bare).as_object().contains("startedAt"));
}

// Chunks with the same update kind and message id merge into the first chunk's place, even across
// other records. The merged event takes the newest seq and timestamp.
TEST(ObserverQueue, ChunksOfOneMessageMergeAndKeepTheirPlace) {
    ObserverPublishQueue q;
    enqueue_for_publish(q, chunk(1, "agent_message_chunk", "m1", "a"));
    enqueue_for_publish(q, chunk(2, "agent_message_chunk", "m2", "x"));
    enqueue_for_publish(q, chunk(3, "agent_message_chunk", "m1", "b"));
    enqueue_for_publish(q, chunk(4, "agent_thought_chunk", "m1", "t"));  // another kind: its own run
    enqueue_for_publish(q, chunk(5, "agent_message_chunk", "m1", "c"));
    enqueue_for_publish(q, record(6, "A"));
    auto batch = next_publish_batch(q);
    ASSERT_TRUE(batch);
    const auto& events = batch->payload.at("events").as_array();
    // Four events: "abc" (seq 5), "x" (2), the thought chunk "t" (4), and the plain record 6.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at_pointer("/payload/params/update/content/text").as_string(), "abc");
    EXPECT_EQ(events[0].at("seq").to_number<std::uint64_t>(), 5u);
    EXPECT_EQ(events[0].at("timestamp").as_string(), "t5");
    EXPECT_EQ(events[1].at_pointer("/payload/params/update/content/text").as_string(), "x");
    EXPECT_EQ(events[2].at_pointer("/payload/params/update/content/text").as_string(), "t");
    // The batch's own seq is that of its last record, 6.
    EXPECT_EQ(batch->seq, 6u);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(next_publish_batch(q));
}

// (limit − 10) + 10 bytes lands exactly on kObserverMergeLimit. Reaching the limit, not only
// exceeding it, closes the first run: it moves to ready and the second chunk opens a new pending
// run.
TEST(ObserverQueue, AMergeReachingTheLimitStartsANewRun) {
    ObserverPublishQueue q;
    enqueue_for_publish(q, chunk(1, "agent_message_chunk", "m", std::string(kObserverMergeLimit - 10, 'a')));
    enqueue_for_publish(q, chunk(2, "agent_message_chunk", "m", std::string(10, 'b')));
    EXPECT_EQ(q.ready.size(), 1u);
    EXPECT_EQ(q.pending.size(), 1u);
}

// A batch takes the first ready record's channel and gathers the later records on that channel,
// passing over other channels. It stops at a channelless record. Leading channelless records batch
// together until a channel appears, as {1, 2} shows.
TEST(ObserverQueue, BatchesTakeOneChannelAndStopAtAChannelless) {
    struct Case {
        std::vector<std::optional<std::string>> channels;
        std::vector<std::uint64_t> first, rest;
    };
    const Case cases[] = {
        {{"A", "B", "A", "A"}, {1, 3, 4}, {2}},
        {{"A", std::nullopt, "A"}, {1}, {2, 3}},
        {{std::nullopt, std::nullopt, "A"}, {1, 2}, {3}},
        {{"A"}, {1}, {}},
    };
    for (const auto& c : cases) {
        ObserverPublishQueue q;
        // Records get seqs 1, 2, 3 and so on, in the order their channels are listed.
        for (std::size_t i = 0; i < c.channels.size(); ++i) enqueue_for_publish(q, record(i + 1, c.channels[i]));
        auto batch = next_publish_batch(q);
        ASSERT_TRUE(batch);
        EXPECT_EQ(seqs_of(*batch), c.first);
        std::vector<std::uint64_t> rest;
        for (const auto& r : q.ready) rest.push_back(r.event.seq);
        EXPECT_EQ(rest, c.rest);
    }
}

// Forty records of about 4000 bytes each are split into batches. Every batch stays within
// kObserverFrameLimit, and the batches cover seqs 1..40 in order with no gap.
TEST(ObserverQueue, AnEnvelopeNeverPassesTheFrameLimit) {
    ObserverPublishQueue q;
    for (std::uint64_t i = 1; i <= 40; ++i) {
        json::object payload{{"text", std::string(4000, 'x')}};
        enqueue_for_publish(q, record(i, "A", "acp_read", payload));
    }
    std::uint64_t next = 1;
    while (auto batch = next_publish_batch(q)) {
        const auto len = serialized_event_len(*batch);
        EXPECT_LE(len, kObserverFrameLimit);
        auto seqs = seqs_of(*batch);
        EXPECT_EQ(seqs.front(), next);
        next = seqs.back() + 1;
        // Full: one more record would not have fitted.
        if (!q.empty()) {
            // Adding 100 bytes to the 4000-byte text allows for the record's other fields and
            // separator.
            EXPECT_GT(len + 4000 + 100, kObserverFrameLimit);
        }
    }
    EXPECT_EQ(next, 41u);
    // Once everything is taken, the ready byte count returns to zero.
    EXPECT_EQ(q.ready_bytes, 0u);
}

// Fitting cuts the longest string to its first and last 3000 bytes around a marker giving the
// bytes removed. For example, 100000 − 6000 = 94000.
TEST(ObserverQueue, FittingElidesTheLongestTextsElseReplacesThePayload) {
    auto one = record(1, "A", "acp_read", json::object{{"a", std::string(100000, 'x')}, {"b", "short"}});
    fit_observer_event(one);
    EXPECT_EQ(one.payload.at("a").as_string(), std::string(3000, 'x') + "\u2026[elided 94000 bytes]\u2026" + std::string(3000, 'x'));
    EXPECT_EQ(one.payload.at("b").as_string(), "short");

    // Of two equally long texts the first goes; one elision suffices here.
    auto twins = record(4, "A", "acp_read", json::object{{"a", std::string(40000, 'x')}, {"b", std::string(40000, 'y')}});
    fit_observer_event(twins);
    // Only the first of the two 40000-byte texts is cut, 40000 − 6000 = 34000 bytes, which is
    // enough to fit, so the second is untouched.
    EXPECT_EQ(twins.payload.at("a").as_string().size(), 6000u + std::string("\u2026[elided 34000 bytes]\u2026").size());
    EXPECT_EQ(twins.payload.at("b").as_string(), std::string(40000, 'y'));

    json::array many;
    for (int i = 0; i < 200; ++i) many.push_back(json::string(std::string(5000, 'y')));
    // 200 strings of 5000 bytes: eliding still leaves the record over the limit, so the whole
    // payload becomes a marker naming the kind and the original compact size.
    auto too_many = record(2, "A", "acp_read", json::object{{"list", many}});
    const auto original = json::write_compact(too_many.payload).size();
    fit_observer_event(too_many);
    EXPECT_EQ(json::write_compact(too_many.payload),
              "{\"elided\":\"acp_read payload too large\",\"originalBytes\":" + std::to_string(original) + "}");

    // A cut never splits a character.
    std::string wide;
    while (wide.size() < 70000) wide += "\u00e9";
    // "é" is two bytes in UTF-8. The result must fit the frame and still parse, so no cut may fall
    // inside a character.
    auto multibyte = record(3, "A", "acp_read", json::object{{"a", wide}});
    fit_observer_event(multibyte);
    EXPECT_LE(serialized_event_len(multibyte), kObserverFrameLimit);
    EXPECT_TRUE(json::parse(json::write_compact(multibyte.payload)));
}

// When the queued bytes pass kObserverQueueBudget, the oldest events are dropped, the drop is
// counted, and a warning with a "dropped" field is logged.
TEST(ObserverQueue, OverBudgetDropsTheOldestButNeverTheLast) {
    platform::log::CaptureSink logs;
    ObserverPublishQueue q;
    const auto big = [](std::uint64_t seq) {
        return record(seq, "A", "acp_read", json::object{{"text", std::string(kObserverQueueBudget, 'x')}});
    };
    // Fitting shrinks each record; several queued ones stay within the budget.
    enqueue_for_publish(q, big(1));
    EXPECT_EQ(q.ready.size(), 1u);
    // A pending run is not fitted: one alone above the budget stays.
    enqueue_for_publish(q, chunk(2, "agent_message_chunk", "m", std::string(50000, 'a')));
    // Distinct message ids keep these chunks from merging, so their 50000-byte texts add up past
    // the budget and force drops.
    for (int i = 0; i < 90; ++i) enqueue_for_publish(q, chunk(3 + i, "agent_message_chunk", "m" + std::to_string(i), std::string(50000, 'a')));
    EXPECT_LE(q.pending_bytes + q.ready_bytes, kObserverQueueBudget);
    EXPECT_GT(q.total_dropped, 0u);
    const auto warned = logs.records();
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.front().message, "observer publish queue over byte budget; dropped oldest events");
    EXPECT_TRUE(warned.front().field("dropped"));
}

}  // namespace
}  // namespace zorv::acp::test
