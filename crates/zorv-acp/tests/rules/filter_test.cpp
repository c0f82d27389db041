/*
 * Tests filter expressions evaluated against one message's fields. filter_input_from_event and
 * filter_context turn a message into read-only variables and string functions for the expression
 * evaluator. evaluate_filter rejects texts longer than kMaxFilterLength bytes and runs an
 * evaluation only while holding a permit from a process-wide pool. It gives up after 100 ms on the
 * injected or real clock, while the runaway evaluation keeps its permit until it ends.
 * run_filter_step maps the outcome to a Yes, No or Fail verdict for a rule, counting consecutive
 * time-outs in a caller-owned atomic and failing the rule at once after five. The FilterEval
 * fixture scripts a __test_next function whose Block action holds an evaluation on a semaphore, so
 * time-outs and pool exhaustion happen at chosen points on a manual clock.
 */
#include <chrono>
#include <deque>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zorv/acp/rules/filter.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;
namespace expr = zorv::platform::expr;
using namespace std::chrono_literals;

namespace {

// Lower-case forms. FromEvent shows that upper-case key and channel inputs come out in exactly
// these spellings.
constexpr std::string_view kAuthor = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
constexpr std::string_view kChannel = "0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b";

// The content holds one two-byte UTF-8 character, so its length is 14 bytes: five for Hello, a
// space, two, a space, five for world.
acp::FilterInput sample_input() {
    return acp::FilterInput{
        .content = "Hello \xc3\xa9 world",
        .author = std::string(kAuthor),
        .channel_id = std::string(kChannel),
        .timestamp = 1700000000,
        .kind = 9,
    };
}

// Renders a value, or prefixes the evaluator's message with "error: ", so each table row compares
// one string.
std::string eval_text(std::string_view expression) {
    auto v = expr::eval(expression, acp::filter_context(sample_input()));
    return v ? expr::to_string(*v) : "error: " + v.error().message;
}

std::string error_text(const std::expected<bool, acp::FilterError>& r) {
    return r ? (*r ? "true" : "false") : acp::to_string(r.error());
}

// Waits (in real time, bounded) until the process-wide pool has `n` free permits again.
bool permits_back(std::size_t n) {
    return zorv::testing::eventually([&] { return acp::filter_permits().available() == n; });
}

}  // namespace

// The event's fields map one to one. The upper-case hex key and UUID come out lower-case,
// created_at becomes timestamp, and content is kept verbatim with its spaces, quotes and line
// feed.
TEST(FilterInput, FromEvent) {
    platform::nostr::Event ev;
    ev.pubkey = platform::nostr::PublicKey::from_hex("AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12").value();
    ev.created_at = 1700000123;
    ev.kind = 40003;
    ev.content = "  raw \"text\"\n";
    auto channel = platform::Uuid::parse("0F8B2A4C-1D3E-4F50-8A6B-7C8D9E0F1A2B").value();
    auto input = acp::filter_input_from_event(ev, channel);
    EXPECT_EQ(input, (acp::FilterInput{"  raw \"text\"\n", std::string(kAuthor), std::string(kChannel), 1700000123, 40003}));
}

// str_len counts bytes, not characters, and a single argument may follow a function name without
// parentheses. Matching is case-sensitive, and str_contains with an empty needle is true. Errors
// name the function and what it got: a tuple for two arguments to str_len, "empty" for none. Names
// outside the context, such as tags or regex_matches, fail, and assignment to a variable is
// rejected.
TEST(FilterContext, VariablesAndStringFunctions) {
    struct Case {
        std::string_view expression;
        std::string_view expected;
    };
    const Case cases[] = {
        {"content", "\"Hello \xc3\xa9 world\""},
        {"kind == 9 && timestamp > 1699999999", "true"},
        {"channel_id == \"0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b\"", "true"},
        {"str_len author", "64"},
        {"str_len(\"\xc3\xa9\")", "2"},
        {"str_len content", "14"},
        {"str_contains(content, \"\")", "true"},
        {"str_contains(content, \"world\")", "true"},
        {"str_contains(content, \"World\")", "false"},
        {"str_contains(\"\", \"\")", "true"},
        {"str_starts_with(author, \"ab12\")", "true"},
        {"str_starts_with(author, \"AB12\")", "false"},
        {"str_ends_with(channel_id, \"1a2b\")", "true"},
        {"str_ends_with(\"a\", \"ba\")", "false"},
        {"str_starts_with(content, \"Hello\") && !str_contains(content, \"bye\")", "true"},
        // wrong arity or types
        {"str_contains content", "error: str_contains: expected 2 string arguments, got string"},
        {"str_contains(content, \"a\", \"b\")", "error: str_contains: expected 2 string arguments, got 3"},
        {"str_starts_with(kind, \"9\")", "error: str_starts_with: argument 1 must be a string, got integer"},
        {"str_ends_with(content, 1.5)", "error: str_ends_with: argument 2 must be a string, got float"},
        {"str_len(content, author)", "error: str_len: expected 1 string argument, got tuple"},
        {"str_len()", "error: str_len: expected 1 string argument, got empty"},
        {"str_len kind", "error: str_len: expected 1 string argument, got integer"},
        // read-only, closed set of names
        {"tags", "error: unknown variable 'tags'"},
        {"regex_matches(content, \"a\")", "error: unknown function 'regex_matches'"},
        {"content = \"x\"", "error: cannot assign to 'content' with '=': variables are read-only"},
        {"kind += 1", "error: cannot assign to 'kind' with '+=': variables are read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(eval_text(c.expression), c.expected);
    }
}

TEST(FilterError, Texts) {
    using E = acp::FilterError;
    // The too-long error carries the measured size and the limit, 4097 against 4096 here.
    EXPECT_EQ(acp::to_string(E{E::ExpressionTooLong{4097, 4096}}), "expression too long (4097 bytes, max 4096)");
    EXPECT_EQ(acp::to_string(E{E::TimedOut{}}), "evaluation timed out");
    EXPECT_EQ(acp::to_string(E{E::Evaluation{"division by zero"}}), "evaluation error: division by zero");
}

namespace {

// Drives evaluations on a small runtime; a manual clock decides when the 100 ms limits pass.
class FilterEval : public ::testing::Test {
protected:
    // Behaviours __test_next() can be scripted to take, one per call in push order.
    enum class Action { Block, Error, True, False, Throw };

    // The permit pool is shared by the whole process, so an evaluation left blocked would starve
    // the next test. TearDown releases every blocked call and checks the pool is full again.
    void TearDown() override {
        release_all();
        EXPECT_TRUE(permits_back(acp::kFilterPermits));
    }

    // `__test_next()` performs the next scripted action; Block waits until the test lets it go.
    acp::FilterEnvironment env() {
        acp::FilterEnvironment e;
        // With the manual clock, time limits pass only when a test advances it.
        e.clock = &clock;
        // Evaluations run on runtime threads, so the script and call count are read under the
        // mutex. A Block waits on the semaphore after the lock is dropped, so other calls are not
        // held up. An empty script makes the call fail rather than block.
        e.extra_functions.emplace_back("__test_next", [this](const expr::Value&) -> platform::Result<expr::Value> {
            Action a;
            {
                std::lock_guard lock(mutex);
                ++calls;
                if (script.empty()) return platform::fail("script ran out");
                a = script.front();
                script.pop_front();
            }
            switch (a) {
                // A released call returns true, but a step that already timed out has reported
                // Fail by then.
                case Action::Block: unblock.acquire(); return expr::Value::boolean(true);
                case Action::Error: return platform::fail("scripted failure");
                case Action::True: return expr::Value::boolean(true);
                case Action::False: return expr::Value::boolean(false);
                // Throws out of the evaluator; OutcomesOfOneEvaluation shows this is reported as
                // an evaluation error.
                case Action::Throw: throw std::runtime_error("boom");
            }
            return platform::fail("unreachable");
        });
        return e;
    }

    void push(std::initializer_list<Action> actions) {
        std::lock_guard lock(mutex);
        script.insert(script.end(), actions);
    }
    int call_count() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The pool runs the jobs in its own time; waits (bounded) until `n` scripted calls began.
    bool calls_reach(int n) {
        zorv::testing::eventually([&] { return call_count() >= n; });
        return call_count() == n;
    }
    void release_all() {
        // Sixteen releases cover every call these tests block at once, four at most.
        for (int i = 0; i < 16; ++i) unblock.release();
        // Let the released calls drain before the semaphore is reused.
        permits_back(acp::kFilterPermits);
        // Discards unused releases so the next Block really blocks.
        while (unblock.try_acquire()) {
        }
    }

    // block_on drives the evaluation to its end on the runtime. A compiled form, when given, is
    // passed along with the text.
    std::expected<bool, acp::FilterError> evaluate(std::string text, std::optional<expr::Expression> compiled = {}) {
        return rt.block_on(acp::evaluate_filter(std::move(text), std::move(compiled), sample_input(), env()));
    }

    // Runs one filter step whose evaluation blocks, and lets its time limit pass.
    acp::FilterVerdict step_that_times_out(acp::RuleFilterRef rule, std::size_t pending_timers = 1) {
        // Spawned rather than blocked on, so the test can wait for the time-limit timer to be
        // registered and then advance the clock by the full 100 ms.
        auto handle = platform::spawn(rt.executor(), acp::run_filter_step(rule, sample_input(), env()));
        EXPECT_TRUE(clock.wait_for_timers(pending_timers));
        clock.advance(100ms);
        return handle.join_blocking().value();
    }

    acp::FilterVerdict step(acp::RuleFilterRef rule) {
        return rt.block_on(acp::run_filter_step(rule, sample_input(), env()));
    }

    // The fields of the records with this message, as "rule/rule_index/<field>".
    std::vector<std::string> logged(std::string_view message, platform::log::Level level, std::string_view field) {
        std::vector<std::string> out;
        for (const auto& r : logs.find("zorv_acp::filter", message)) {
            // Every matching record must also have the expected level.
            EXPECT_EQ(r.level, level);
            // A missing field shows as "?" instead of ending the test.
            out.push_back(r.field("rule").value_or("?") + "/" + r.field("rule_index").value_or("?") + "/" +
                          r.field(field).value_or("?"));
        }
        return out;
    }

    static constexpr std::string_view kTimedOutLog = "filter expression timed out; failing closed (no match for any rule)";
    static constexpr std::string_view kErrorLog = "filter expression error; failing closed (no match for any rule)";
    static constexpr std::string_view kDisabledLog =
        "filter rule disabled after too many consecutive timeouts; failing closed (no match for any rule)";
    using Logged = std::vector<std::string>;

    // Declared first, so it is constructed before the runtime and destroyed after it.
    platform::log::CaptureSink logs;
    platform::Runtime rt{2};
    platform::ManualClock clock;
    std::mutex mutex;
    std::deque<Action> script;
    int calls = 0;
    // Starts with no releases. Each Block takes one, and the bound of 64 exceeds the sixteen that
    // release_all adds.
    std::counting_semaphore<64> unblock{0};
};

}  // namespace

TEST_F(FilterEval, LengthLimit) {
    // Four bytes of "true" plus 4092 spaces is exactly the 4096-byte limit and passes; one more
    // byte fails.
    std::string exact = "true" + std::string(acp::kMaxFilterLength - 4, ' ');
    EXPECT_EQ(error_text(evaluate(exact)), "true");
    EXPECT_EQ(error_text(evaluate(exact + " ")), "expression too long (4097 bytes, max 4096)");
    // The text is what is measured, also when a parsed form comes along.
    EXPECT_EQ(error_text(evaluate(exact + " ", expr::compile("true").value())),
              "expression too long (4097 bytes, max 4096)");
}

TEST_F(FilterEval, OutcomesOfOneEvaluation) {
    EXPECT_EQ(error_text(evaluate("kind == 9 && str_contains(content, \"world\")")), "true");
    EXPECT_EQ(error_text(evaluate("kind != 9")), "false");
    // A result that is not a boolean is an error, not false.
    EXPECT_EQ(error_text(evaluate("kind + 1")), "evaluation error: expected a boolean result, got integer");
    EXPECT_EQ(error_text(evaluate("tags == 1")), "evaluation error: unknown variable 'tags'");
    EXPECT_EQ(error_text(evaluate("kind ==")), "evaluation error: unexpected end of expression");
    EXPECT_EQ(error_text(evaluate("author = \"x\"")),
              "evaluation error: cannot assign to 'author' with '=': variables are read-only");
    // A parsed form is evaluated as given; the text is not parsed again.
    EXPECT_EQ(error_text(evaluate("kind ==", expr::compile("kind == 9").value())), "true");
    push({Action::Throw});
    // An exception from the evaluator becomes an evaluation error, and its permit is returned.
    EXPECT_EQ(error_text(evaluate("__test_next()")), "evaluation error: eval task panicked: boom");
    EXPECT_EQ(acp::filter_permits().available(), acp::kFilterPermits);
}

TEST_F(FilterEval, SlowEvaluationTimesOutAndKeepsItsPermit) {
    push({Action::Block});
    auto handle = platform::spawn(rt.executor(), acp::evaluate_filter("__test_next()", {}, sample_input(), env()));
    ASSERT_TRUE(clock.wait_for_timers(1));
    // At 99 ms the limit has not passed; the next millisecond ends the wait with a time-out.
    clock.advance(99ms);
    EXPECT_FALSE(handle.finished());
    clock.advance(1ms);
    auto r = handle.join_blocking().value();
    EXPECT_EQ(error_text(r), "evaluation timed out");
    // The runaway evaluation still runs and holds its permit until it ends.
    EXPECT_EQ(acp::filter_permits().available(), acp::kFilterPermits - 1);
    // Releasing the blocked call lets it finish and return the permit.
    unblock.release();
    EXPECT_TRUE(permits_back(acp::kFilterPermits));
}

TEST_F(FilterEval, TimesOutOnTheRealClock) {
    acp::FilterEnvironment e = env();
    // Without a clock the real one is used, so this test takes at least 100 ms. TearDown releases
    // the blocked call.
    e.clock = nullptr;
    push({Action::Block});
    auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(acp::evaluate_filter("__test_next()", {}, sample_input(), std::move(e)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_text(r), "evaluation timed out");
    EXPECT_GE(elapsed, 100ms);
}

TEST_F(FilterEval, TimeoutCountAndDisabling) {
    const std::string filter = "__test_next()";
    const std::optional<expr::Expression> compiled = expr::compile(filter).value();
    std::atomic<std::uint32_t> count{0};
    // The rule refers to count, which carries the consecutive time-outs across steps.
    acp::RuleFilterRef rule{"slow", 1, filter, compiled, count};
    using V = acp::FilterVerdict;

    // time-out, error, time-out: 2
    push({Action::Block, Action::Error, Action::Block});
    EXPECT_EQ(step_that_times_out(rule), V::Fail);
    // Lets the timed-out call finish so its permit is back before the next step.
    release_all();
    EXPECT_EQ(step(rule), V::Fail);
    // The error fails the step but neither resets nor raises the count of one.
    EXPECT_EQ(count.load(), 1u);
    EXPECT_EQ(step_that_times_out(rule), V::Fail);
    release_all();
    EXPECT_EQ(count.load(), 2u);
    EXPECT_EQ(logged(kTimedOutLog, platform::log::Level::Warn, "consecutive_timeouts"), (Logged{"slow/1/1", "slow/1/2"}));
    EXPECT_EQ(logged(kErrorLog, platform::log::Level::Warn, "error"),
              (Logged{"slow/1/evaluation error: scripted failure"}));

    // time-out, time-out, false: 0
    push({Action::Block, Action::False});
    EXPECT_EQ(step_that_times_out(rule), V::Fail);
    release_all();
    EXPECT_EQ(count.load(), 3u);
    // A completed false evaluation gives No and resets the count from 3 to 0.
    EXPECT_EQ(step(rule), V::No);
    EXPECT_EQ(count.load(), 0u);

    // Five consecutive time-outs disable the rule; it is never evaluated again.
    for (int i = 0; i < 5; ++i) {
        push({Action::Block});
        EXPECT_EQ(step_that_times_out(rule), V::Fail);
        release_all();
    }
    EXPECT_EQ(count.load(), 5u);
    const int before = call_count();
    push({Action::True});
    // At a count of five the step fails at once. __test_next is not called, so the scripted True
    // stays queued and the count stays at 5.
    EXPECT_EQ(step(rule), V::Fail);
    EXPECT_EQ(step(rule), V::Fail);
    EXPECT_EQ(call_count(), before);
    EXPECT_EQ(count.load(), 5u);
    // Two error-level records are logged for the disabled rule, each reporting 5 time-outs.
    EXPECT_EQ(logged(kDisabledLog, platform::log::Level::Error, "timeouts"), (Logged{"slow/1/5", "slow/1/5"}));
}

TEST_F(FilterEval, VerdictsFollowTheBoolean) {
    const std::string filter = "__test_next()";
    const std::optional<expr::Expression> none;
    std::atomic<std::uint32_t> count{3};
    acp::RuleFilterRef rule{"r", 0, filter, none, count};
    push({Action::True, Action::False});
    // A completed evaluation resets the count from 3 to 0 as well as giving its verdict.
    EXPECT_EQ(step(rule), acp::FilterVerdict::Yes);
    EXPECT_EQ(count.load(), 0u);
    EXPECT_EQ(step(rule), acp::FilterVerdict::No);
    const std::string too_long(acp::kMaxFilterLength + 1, ' ');
    count = 2;
    // A too-long text fails before any evaluation and is logged as an error with the length
    // message.
    EXPECT_EQ(step(acp::RuleFilterRef{"r", 0, too_long, none, count}), acp::FilterVerdict::Fail);
    EXPECT_EQ(count.load(), 2u);  // errors other than time-outs leave the count alone
    EXPECT_EQ(logged(kErrorLog, platform::log::Level::Warn, "error"),
              (Logged{"r/0/expression too long (4097 bytes, max 4096)"}));
    EXPECT_TRUE(logged(kTimedOutLog, platform::log::Level::Warn, "consecutive_timeouts").empty());
}

TEST_F(FilterEval, FourStuckEvaluationsStarveTheRest) {
    const std::string filter = "__test_next()";
    const std::optional<expr::Expression> none;
    std::atomic<std::uint32_t> stuck_count{0};
    acp::RuleFilterRef stuck{"stuck", 0, filter, none, stuck_count};
    push({Action::Block, Action::Block, Action::Block, Action::Block});
    // Each blocked evaluation times out yet keeps running with its permit, so four of them empty
    // the pool.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(step_that_times_out(stuck), acp::FilterVerdict::Fail);
    EXPECT_EQ(acp::filter_permits().available(), 0u);
    // Confirms all four blocked calls really started and hold their permits.
    ASSERT_TRUE(calls_reach(4));

    // Any other rule now waits 100 ms for a permit, times out, and counts towards its disabling.
    const std::string quick_filter = "true";
    std::atomic<std::uint32_t> quick_count{0};
    acp::RuleFilterRef quick{"quick", 1, quick_filter, none, quick_count};
    // The 100 ms limit also covers waiting for a permit. quick never reaches its expression, so
    // the call count stays 4, yet the time-out counts against the rule.
    EXPECT_EQ(step_that_times_out(quick), acp::FilterVerdict::Fail);
    EXPECT_EQ(quick_count.load(), 1u);
    EXPECT_EQ(call_count(), 4);
    EXPECT_EQ(logged(kTimedOutLog, platform::log::Level::Warn, "consecutive_timeouts"),
              (Logged{"stuck/0/1", "stuck/0/2", "stuck/0/3", "stuck/0/4", "quick/1/1"}));

    release_all();
    EXPECT_TRUE(permits_back(acp::kFilterPermits));
    // After the stuck calls finish, the same rule completes with Yes and its count goes back to 0.
    EXPECT_EQ(step(quick), acp::FilterVerdict::Yes);
    EXPECT_EQ(quick_count.load(), 0u);
}
