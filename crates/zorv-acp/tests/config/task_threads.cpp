/*
 * Checks how task-thread trigger names are parsed from the ZORV_ACP_TASK_THREADS list and how the
 * chosen situations are rendered into rules text. Parsing ignores case, blanks and duplicates,
 * accepts both hyphen and underscore spellings, and returns situations in a fixed order rather
 * than input order. An unknown entry is dropped with one warning, while the other entries in the
 * list are still kept.
 */
#include <zorv/acp/config/task_threads.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

namespace log = platform::log;

// The list mixes spellings and duplicates on purpose: "long-running" and "LONG_RUNNING" collapse
// into one entry, and the result is LongRunning, Parallel, Delegation even though the input begins
// with delegation.
TEST(TaskThreads, ListParsing) {
    log::CaptureSink sink;
    EXPECT_EQ(parse_task_thread_list(std::string("delegation,long-running,LONG_RUNNING,, parallel")),
              (std::vector{TaskThreadSituation::LongRunning, TaskThreadSituation::Parallel,
                           TaskThreadSituation::Delegation}));
    EXPECT_TRUE(parse_task_thread_list(std::string(" , ,")).empty());
    EXPECT_TRUE(parse_task_thread_list(std::string("")).empty());
    EXPECT_TRUE(parse_task_thread_list(std::nullopt).empty());
    // Blank entries, an empty string and an absent value are all skipped silently, so none of the
    // calls above leaves a log record.
    EXPECT_TRUE(sink.records().empty());

    // "multi step" has a space instead of a hyphen, so it is unknown and ignored with one warning.
    // "Side-Discussion" in the same list is still accepted.
    EXPECT_EQ(parse_task_thread_list(std::string("multi step,Side-Discussion")),
              std::vector{TaskThreadSituation::SideDiscussion});
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "zorv_acp::task_threads");
    EXPECT_EQ(records[0].message, "ignoring ZORV_ACP_TASK_THREADS entry: unknown task thread trigger: multi step");
    // The single-entry parser trims surrounding spaces and ignores case, so " Multi-Step "
    // resolves even though the space-separated form above does not.
    EXPECT_EQ(parse_task_thread_situation(" Multi-Step "), TaskThreadSituation::MultiStep);
}

TEST(TaskThreads, RulesText) {
    const std::string rules = render_task_thread_rules({TaskThreadSituation::SideDiscussion});
    EXPECT_TRUE(rules.starts_with(
        "### Opening Task Threads Yourself\n\nAs an exception to opening a thread only when a human asks, the owner "
        "lets you open a task thread yourself when a top-level main-timeline request you are about to work on is one "
        "of these cases:\n\n- **Side discussion:** a long back-and-forth tangent that would crowd out the timeline's "
        "main topic.\n\nAnything else stays on the main timeline"));
    // Searching for another bullet after the Side bullet must fail, which proves only the one
    // requested situation is listed.
    EXPECT_EQ(rules.find("\n- ", rules.find("- **Side") + 1), std::string::npos);
    EXPECT_NE(rules.find("--title \"\u2026\" --brief -`"), std::string::npos);
    EXPECT_TRUE(rules.ends_with("end your main-timeline turn once the thread is open."));
    // Situations render in their fixed order, Long-running before Delegating, whatever order they
    // are passed in.
    EXPECT_EQ(render_task_thread_situations({TaskThreadSituation::Delegation, TaskThreadSituation::LongRunning}),
              "- **Long-running work:** builds, deploys, test suites, large migrations, or broad research taking more "
              "than a few minutes.\n- **Delegating to another agent:** hand it over in a task thread so assignment, "
              "progress, and result stay together.\n");
}

}  // namespace
}  // namespace zorv::acp
