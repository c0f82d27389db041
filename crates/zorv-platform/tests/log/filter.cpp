/*
 * Checks how Filter::parse reads a comma-separated directive list and how the resulting filter
 * decides a level for a target, what it refuses, the environment fallback of from_env_or, and
 * max_level. An entry is a bare level, a bare target or target=level, with spaces around each part
 * ignored and level names read case-insensitively. A target covers itself and every target beneath
 * it through "::", the longest matching target decides regardless of position, and with no bare
 * level every other target is off.
 */
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zorv::platform;
using log::Level;

namespace {

// One row: the directive string, the level and target asked about, and whether the record should
// pass.
struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool passes;
};

// Worked row: in "warn,zorv_acp::relay=trace", zorv_acp::relay::recovery falls under
// zorv_acp::relay and passes at Trace, while zorv_acp::pool only meets the default warn, so Info
// fails and Warn passes.
const Case kCases[] = {
    {"zorv_acp=info", Level::Info, "zorv_acp", true},
    {"zorv_acp=info", Level::Warn, "zorv_acp::relay", true},
    {"zorv_acp=info", Level::Debug, "zorv_acp::relay", false},
    {"zorv_acp=info", Level::Error, "acp::wire", false},  // no default: other targets are off
    {"zorv_acp=info", Level::Error, "pool::session", false},
    {"info", Level::Info, "anything", true},
    {"info", Level::Debug, "anything", false},
    {"warn,zorv_acp::relay=trace", Level::Trace, "zorv_acp::relay::recovery", true},
    {"warn,zorv_acp::relay=trace", Level::Info, "zorv_acp::pool", false},
    {"warn,zorv_acp::relay=trace", Level::Warn, "zorv_acp::pool", true},
    // The longest matching target wins, wherever it stands.
    {"zorv_acp::relay=off,zorv_acp=debug", Level::Error, "zorv_acp::relay", false},
    {"zorv_acp=debug,zorv_acp::relay=off", Level::Debug, "zorv_acp::queue", true},
    {"zorv_acp=debug,zorv_acp::relay=off", Level::Error, "zorv_acp::relay", false},
    {"trace,acp::wire=off", Level::Error, "acp::wire", false},
    {"trace,acp::wire=off", Level::Trace, "acp::ledger", true},
    {"off", Level::Error, "zorv_acp", false},
    {"zorv_acp", Level::Trace, "zorv_acp::x", true},  // a bare target takes every level
    {"INFO,Zorv_Acp=DEBUG", Level::Debug, "Zorv_Acp", true},
    {" zorv_acp = debug , error ", Level::Debug, "zorv_acp", true},
    {" zorv_acp = debug , error ", Level::Warn, "other", false},
    {"a=info,a=error", Level::Info, "a", false},  // the later of two equal targets wins
    {"", Level::Error, "zorv_acp", false},
};

// Every row must parse, including the empty string, which yields a filter that passes nothing;
// SCOPED_TRACE names the row in any failure.
TEST(LogFilter, Directives) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.directives) + " / " + std::string(c.target) + " / " + std::string(log::to_string(c.level)));
        auto filter = log::Filter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << filter.error().message;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.passes);
    }
}

// Rejected in turn: an unknown level name, an empty target, an empty level, a space inside a
// target, bracketed span syntax and two equals signs; each error carries the same prefix.
TEST(LogFilter, RefusesMalformedDirectives) {
    for (std::string_view directives : {"zorv_acp=loud", "=info", "zorv_acp=", "a b=info", "x[span]=info", "a=info=debug"}) {
        SCOPED_TRACE(directives);
        auto filter = log::Filter::parse(directives);
        ASSERT_FALSE(filter.has_value());
        EXPECT_NE(filter.error().message.find("invalid log filter directive"), std::string::npos);
    }
}

// An unset variable uses the fallback; a malformed value is dropped whole, so its valid
// acp::wire=trace part is not applied either; a valid value replaces the fallback entirely,
// turning zorv_acp off.
TEST(LogFilter, FromEnvironmentFallsBackWhenUnsetOrMalformed) {
    constexpr const char* kVar = "ZORV_TEST_LOG_FILTER";
    ::unsetenv(kVar);
    auto unset = log::Filter::from_env_or(kVar, "zorv_acp=info");
    EXPECT_TRUE(unset.enabled(Level::Info, "zorv_acp::relay"));
    EXPECT_FALSE(unset.enabled(Level::Debug, "zorv_acp::relay"));
    EXPECT_FALSE(unset.enabled(Level::Error, "acp::wire"));

    ::setenv(kVar, "zorv_acp=verbose,acp::wire=trace", 1);
    auto malformed = log::Filter::from_env_or(kVar, "zorv_acp=info");
    EXPECT_TRUE(malformed.enabled(Level::Info, "zorv_acp"));
    EXPECT_FALSE(malformed.enabled(Level::Error, "acp::wire"));

    ::setenv(kVar, "acp::wire=debug", 1);
    auto valid = log::Filter::from_env_or(kVar, "zorv_acp=info");
    EXPECT_TRUE(valid.enabled(Level::Debug, "acp::wire"));
    EXPECT_FALSE(valid.enabled(Level::Error, "zorv_acp"));
    ::unsetenv(kVar);
}

// max_level is the highest level any directive enables: "warn,a=debug" gives Debug, a filter that
// enables nothing gives Off, and at_most keeps the level it was built with.
TEST(LogFilter, MaxLevel) {
    EXPECT_EQ(log::Filter::parse("warn,a=debug")->max_level(), log::LevelFilter::Debug);
    EXPECT_EQ(log::Filter::parse("a=off")->max_level(), log::LevelFilter::Off);
    EXPECT_EQ(log::Filter::at_most(log::LevelFilter::Info).max_level(), log::LevelFilter::Info);
}

}  // namespace
