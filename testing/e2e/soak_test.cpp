// One short burst of the soak: many authors mention the bot over several channels while a turn is
// cancelled by the owner and an agent is killed; every admitted message ends answered, noticed or
// dropped by the owner's cancel, and none goes unadmitted. The long form is bench/acp_soak.cpp.
#include "soak.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace zorv::testing::e2e {
namespace {

TEST(Soak, ABurstUnderCancelsAndKillsLosesNoMessage) {
    SoakOptions o;
    o.bursts = 1;
    o.burst_size = 12;
    o.seed = 52;
    o.agents = 3;
    o.channels = 3;
    o.authors = 6;
    o.provider_delay = std::chrono::milliseconds(250);
    o.burst_span = std::chrono::milliseconds(1500);
    o.cancels = 1;
    o.kills = 1;
    o.quiet = std::chrono::seconds(20);
    o.burst_limit = std::chrono::seconds(240);
    o.log_level = std::string(kPlacingLog);  // a message without an end is named with where it went
    o = SoakOptions::from_env(o);  // the long form's knobs, to replay a seed or keep the log
    SoakRun soak(o, std::cout);
    const SoakResult r = soak.run();
    const auto& c = r.counts;
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.not_admitted, 0u);
    EXPECT_EQ(c.posted, o.burst_size);
    EXPECT_EQ(c.answered_once + c.answered_twice + c.noticed + c.cancelled + c.unclassified_after_cancel, c.posted);
    // The model answered something, and the servers the agents started were seen.
    EXPECT_GT(c.answered_once + c.answered_twice, 0u);
    EXPECT_GT(r.mcp.peak_servers, 0u);
}

}  // namespace
}  // namespace zorv::testing::e2e
