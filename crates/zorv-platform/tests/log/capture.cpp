/*
 * Tests the in-process capture path of the logging macros: each CaptureSink alive in a scope
 * receives the records its filter passes, and exposes them through records(), find(), contains()
 * and clear(). When no live sink's filter passes a level and target, the macros build neither the
 * message nor the field values, so those expressions never run. Sinks are tied to their lifetime,
 * so an inner sink stops receiving at the end of its block while an outer one keeps going. A
 * ContextScope makes a Context current for its own thread, and that context's fields are added
 * after a record's own fields.
 */
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace zorv::platform;
using log::Level;

namespace {

// Non-string field values are stored as text: the int 3 reads back as "3", the size_t 10 as "10",
// 2.5 as "2.5" and false as "false"; field() gives nullopt for a name the record lacks.
TEST(LogCapture, RecordsLevelTargetMessageAndFields) {
    log::CaptureSink sink;
    const std::string channel = "c-1";
    ZORV_WARN("zorv_acp::queue", "requeueing failed batch with backoff", {"channel_id", channel}, {"attempt", 3},
              {"max", std::size_t{10}}, {"delay_secs", 2.5}, {"ok", false});
    ZORV_INFO("acp::ledger", "session resume ledger enabled");

    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "zorv_acp::queue");
    EXPECT_EQ(records[0].message, "requeueing failed batch with backoff");
    ASSERT_EQ(records[0].fields.size(), 5u);
    EXPECT_EQ(records[0].field("channel_id"), "c-1");
    EXPECT_EQ(records[0].field("attempt"), "3");
    EXPECT_EQ(records[0].field("max"), "10");
    EXPECT_EQ(records[0].field("delay_secs"), "2.5");
    EXPECT_EQ(records[0].field("ok"), "false");
    EXPECT_EQ(records[0].field("missing"), std::nullopt);
    EXPECT_TRUE(sink.contains(Level::Info, "acp::ledger", "session resume ledger enabled"));
    // contains() matches the level as well, so the same target and message asked at Warn is not
    // found.
    EXPECT_FALSE(sink.contains(Level::Warn, "acp::ledger", "session resume ledger enabled"));
    EXPECT_EQ(sink.find("zorv_acp::queue", "requeueing failed batch with backoff").size(), 1u);
    sink.clear();
    EXPECT_TRUE(sink.records().empty());
}

// The filter has no bare level, so the "other" target is off, and Debug on zorv_acp is below its
// info limit.
TEST(LogCapture, FilteredRecordsAreNeitherKeptNorFormatted) {
    log::CaptureSink sink(*log::Filter::parse("zorv_acp=info"));
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("summary");
    };
    // Neither the message expression nor the field value runs, which the zero count below proves
    // for both macros.
    ZORV_DEBUG("zorv_acp", "zorv-acp starting: " + expensive(), {"x", expensive()});
    ZORV_INFO("other", "not mine: " + expensive());
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(log::enabled(Level::Debug, "zorv_acp"));
    EXPECT_TRUE(sink.records().empty());

    // Once a record passes, its message expression runs exactly once.
    ZORV_INFO("zorv_acp", "zorv-acp starting: " + expensive());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(sink.contains(Level::Info, "zorv_acp", "zorv-acp starting: summary"));
}

// The unfiltered `all` receives "bad", "detail" and "after" (3 records), while `errors` keeps only
// "bad" and hears nothing after its block ends.
TEST(LogCapture, SinksSeeOnlyWhatTheirFilterLets) {
    log::CaptureSink all;
    {
        log::CaptureSink errors(log::Filter::at_most(log::LevelFilter::Error));
        ZORV_ERROR("a", "bad");
        ZORV_TRACE("a", "detail");
        EXPECT_EQ(errors.records().size(), 1u);
    }
    ZORV_TRACE("a", "after");
    EXPECT_EQ(all.records().size(), 3u);
}

// Eight threads each write 500 records, so 4000 must arrive with none lost to concurrent writes.
TEST(LogCapture, ConcurrentWriters) {
    log::CaptureSink sink;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) ZORV_INFO("zorv_acp::pool", "tick", {"thread", t}, {"i", i});
        });
    }
    // Clearing the vector joins every jthread, so all writers have finished before the count is
    // taken.
    threads.clear();
    EXPECT_EQ(sink.records().size(), 8u * 500u);
}

TEST(LogCapture, ContextFieldsWhileCurrent) {
    log::CaptureSink sink;
    // The third member of each entry decides whether the value is written quoted; "round" is not.
    const log::Context span{{{"session_id", "s1", true}}};
    const log::Context inner{{{"session_id", "s2", true}, {"round", "3", false}}};
    ZORV_INFO("a", "before");
    {
        log::ContextScope scope(&span);
        ZORV_INFO("a", "in span", {"n", 1});
        // A record's own field of the same name replaces the context field, so this record has one
        // field, not two.
        ZORV_INFO("a", "own field wins", {"session_id", "mine"});
        {
            log::ContextScope nested(&inner);
            ZORV_INFO("a", "nested");
        }
        ZORV_INFO("a", "restored");
        // Another thread never sees this thread's context.
        std::jthread([] { ZORV_INFO("a", "other thread"); }).join();
    }
    ZORV_INFO("a", "after");
    auto field = [&](std::string_view message, std::string_view name) { return sink.find("a", message).at(0).field(name); };
    EXPECT_FALSE(field("before", "session_id"));
    EXPECT_EQ(field("in span", "session_id"), "s1");
    // "in span" carries its own n plus the context's session_id, which makes two.
    EXPECT_EQ(sink.find("a", "in span")[0].fields.size(), 2u);
    EXPECT_EQ(field("own field wins", "session_id"), "mine");
    EXPECT_EQ(sink.find("a", "own field wins")[0].fields.size(), 1u);
    EXPECT_EQ(field("nested", "session_id"), "s2");
    EXPECT_EQ(field("nested", "round"), "3");
    EXPECT_EQ(field("restored", "session_id"), "s1");
    EXPECT_FALSE(field("other thread", "session_id"));
    EXPECT_FALSE(field("after", "session_id"));
    // Own fields come first and context fields after, with the quoted value written in quotes.
    EXPECT_TRUE(log::format_line(sink.find("a", "in span")[0], false).ends_with(" INFO a: in span n=1 session_id=\"s1\""));
}

}  // namespace
