#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace zorv::platform;
using log::Level;

namespace {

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
    EXPECT_FALSE(sink.contains(Level::Warn, "acp::ledger", "session resume ledger enabled"));
    EXPECT_EQ(sink.find("zorv_acp::queue", "requeueing failed batch with backoff").size(), 1u);
    sink.clear();
    EXPECT_TRUE(sink.records().empty());
}

TEST(LogCapture, FilteredRecordsAreNeitherKeptNorFormatted) {
    log::CaptureSink sink(*log::Filter::parse("zorv_acp=info"));
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("summary");
    };
    ZORV_DEBUG("zorv_acp", "zorv-acp starting: " + expensive(), {"x", expensive()});
    ZORV_INFO("other", "not mine: " + expensive());
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(log::enabled(Level::Debug, "zorv_acp"));
    EXPECT_TRUE(sink.records().empty());

    ZORV_INFO("zorv_acp", "zorv-acp starting: " + expensive());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(sink.contains(Level::Info, "zorv_acp", "zorv-acp starting: summary"));
}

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

TEST(LogCapture, ConcurrentWriters) {
    log::CaptureSink sink;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) ZORV_INFO("zorv_acp::pool", "tick", {"thread", t}, {"i", i});
        });
    }
    threads.clear();
    EXPECT_EQ(sink.records().size(), 8u * 500u);
}

}  // namespace
