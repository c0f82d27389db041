// The token refresher against the fake relay's POST /auth/token/exchange on a manual clock: when it
// exchanges, the request it sends, the reply forms it takes, the retry ladder, the outcomes of the
// re-authentication (played by a scripted relay task, and once by a real connection), and one loop
// of the relay's "fail at step n" over the principal lookup, the connection and one refresh.
#include "support/relay_support.hpp"

#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/relay/token_exchange.hpp>

#include <zorv/platform/encoding.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace zorv::acp {
namespace {

using namespace test;
namespace pf = platform;
namespace log = platform::log;
using zorv::testing::FailAt;
using zorv::testing::HttpScript;

// Tests the bot token refresher against a fake relay, with a ManualClock so that every wait moves
// only when a test advances it. The fixture builds the clock, runtime, log capture, exit recorder,
// relay, token cell and ReAuthPeer in that order, because later members read earlier ones. Tests
// script the relay's replies, call start(), and advance time only once the refresher has armed the
// matching deadline. Results are read from three places: the exchange requests the relay saw, the
// log records under this target, and the exit reasons caught in place of a process exit. The last
// two tests use a real relay connection instead of ReAuthPeer.
constexpr std::string_view kRefreshTarget = "zorv_acp::token_refresh";

// Records what exit_for_token_reissue was asked, instead of ending the process.
class ReissueRecorder {
public:
    // The exit request is reset here and again in the destructor, and the hook is cleared on
    // destruction. This lets a recorder made inside a test loop start each case without the
    // previous case's request.
    ReissueRecorder() {
        reset_token_exit_request();
        // The hook runs on whichever thread requests the exit, so the list is guarded by the
        // mutex. Each entry is "<code> <reason>", which the tests compare as whole strings.
        set_process_exit_hook([this](int code, std::string_view reason) {
            std::lock_guard lock(mutex_);
            reasons_.emplace_back(std::to_string(code) + " " + std::string(reason));
        });
    }
    ~ReissueRecorder() {
        set_process_exit_hook({});
        reset_token_exit_request();
    }
    std::vector<std::string> reasons() const {
        std::lock_guard lock(mutex_);
        return reasons_;
    }

private:
    // Mutable so that the const reasons() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> reasons_;
};

// Plays the relay connection task: answers each ReAuthenticate as scripted (accepted by default).
class ReAuthPeer {
public:
    // Accept replies with success and Refuse replies with the error text. Hold keeps the reply
    // open and never answers, so the refresher has to time out. Drop lets the reply go out of
    // scope unanswered.
    enum class Act { Accept, Refuse, Hold, Drop };
    struct Answer {
        Act act = Act::Accept;
        std::string text;
    };

    explicit ReAuthPeer(pf::Runtime& rt) {
        // The sender is handed to the refresher as its command queue. The serve task owns the
        // receiving end, so dropping this peer's task ends the queue's reader.
        auto [tx, rx] = pf::Channel<RelayCommand>::bounded(4);
        sender = RelayCommandSender(std::move(tx));
        task_ = pf::spawn(rt.executor(), serve(std::move(rx)));
    }
    ~ReAuthPeer() { task_.cancel(); }

    // Answers are appended, so they can be queued ahead of time. Each ReAuthenticate takes the
    // front answer, and Accept is used once the queue is empty.
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        for (auto& a : answers) script_.push_back(std::move(a));
    }
    // The count is cumulative over the peer's life, which is why ReAuthOutcomes compares it to a
    // running round number.
    std::size_t asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    RelayCommandSender sender;

private:
    boost::asio::awaitable<void> serve(pf::Channel<RelayCommand>::Receiver rx) {
        // Held replies are kept here so they stay alive for the life of the task, and the
        // refresher sees a wait instead of a dropped reply.
        std::vector<pf::Reply<ReAuthOutcome>> held;
        for (;;) {
            auto command = co_await rx.recv();
            // An empty receive means every sender is gone, and the task ends.
            if (!command) co_return;
            auto* reauth = std::get_if<relay_cmd::ReAuthenticate>(&*command);
            // Commands other than ReAuthenticate are ignored and are not counted.
            if (!reauth) continue;
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                ++asked_;
                if (!script_.empty()) {
                    answer = std::move(script_.front());
                    script_.pop_front();
                }
            }
            switch (answer.act) {
            case Act::Accept: reauth->reply.send(ReAuthOutcome{}); break;
            case Act::Refuse: reauth->reply.send(std::unexpected(answer.text)); break;
            case Act::Hold: held.push_back(std::move(reauth->reply)); break;
            // The reply is destroyed at the end of this iteration without being sent, which the
            // refresher reports as "relay task dropped the re-AUTH".
            case Act::Drop: break;
            }
        }
    }

    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::size_t asked_ = 0;
    pf::JoinHandle<void> task_;
};

// The cell starts as zbt_start, expiring an hour from the clock's start. The relay accepts only
// that token until a test adds more with accept_token.
class TokenRefresh : public ::testing::Test {
protected:
    pf::ManualClock clock;
    // Two worker threads, so the refresher, the peer and the fake relay can progress while the
    // test thread polls.
    pf::Runtime rt{2};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    ReissueRecorder exits;
    std::unique_ptr<FakeRelay> relay = start_relay();
    TokenCellPair cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_start")), now() + 3600);
    ReAuthPeer peer{rt};
    // Empty until start(). TearDown cancels and joins the task if it is still set, and tests that
    // have already seen it finish reset it themselves.
    std::optional<pf::JoinHandle<void>> task;

    std::unique_ptr<FakeRelay> start_relay() {
        FakeRelayOptions options;
        options.auth = RelayAuth::Token;
        options.tokens = {"zbt_start"};
        // The relay stamps each request with this clock, so clock_at differences in the tests are
        // in manual time.
        options.clock = &clock;
        return FakeRelay::start(options);
    }
    void TearDown() override {
        if (task) {
            task->cancel();
            task->join_blocking();
        }
    }
    std::int64_t now() const { return pf::unix_seconds(clock); }
    void expire_in(std::int64_t seconds) {
        // Replaces the whole cell, so its generation starts again at 0. Tests in loops depend on
        // this to expect generation 1 after each round.
        cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_start")), now() + seconds);
    }
    void start(RelayCommandSender commands) {
        // The refresher gets a copy of the cell handle, so stores it makes are visible through the
        // fixture's cell.
        task.emplace(pf::spawn(rt.executor(), run_token_refresh(relay->http_url(), cell, std::move(commands), clock)));
    }
    void start() { start(peer.sender); }

    // Filters the relay's request log down to the exchange endpoint, in the order the requests
    // arrived.
    std::vector<zorv::testing::RelayHttpRequest> exchanges() const {
        std::vector<zorv::testing::RelayHttpRequest> out;
        for (auto& r : relay->http_requests())
            if (r.target == "/auth/token/exchange") out.push_back(r);
        return out;
    }
    bool wait_exchanges(std::size_t n) {
        return eventually([&] { return exchanges().size() >= n; });
    }
    // Moves the clock by `d` once the refresher waits for exactly that long.
    bool advance_when_armed(pf::Clock::duration d) {
        // Matches a deadline exactly d after the current manual time. Advancing before the
        // refresher arms its timer would move time past nothing, and the wait would never fire.
        const bool armed = eventually([&] {
            const auto deadlines = clock.pending_deadlines();
            return std::ranges::find(deadlines, clock.now() + d) != deadlines.end();
        });
        // Advances by exactly d, so the deadline fires and no later one is crossed.
        if (armed) clock.advance(d);
        return armed;
    }
    bool finished() {
        return eventually([&] { return task->finished(); });
    }
    std::vector<log::Record> refresh_logs(log::Level level) const {
        std::vector<log::Record> out;
        for (auto& r : logs.records())
            if (r.target == kRefreshTarget && r.level == level) out.push_back(r);
        return out;
    }
    bool wait_refresh_log(log::Level level, std::size_t n = 1) {
        return eventually([&] { return refresh_logs(level).size() >= n; });
    }
};

// Each failure doubles the wait from 1 s, 2^(failures-1), up to 16 s at the fifth failure. The
// sixth would be 32 s but is 60 s, and every later failure stays at 60 s.
TEST(RefreshSchedule, RetryWaitsDoubleToSixteenThenStayAtAMinute) {
    const std::vector<std::int64_t> expected{1, 2, 4, 8, 16, 60, 60, 60};
    for (std::uint64_t failures = 1; failures <= expected.size(); ++failures)
        EXPECT_EQ(refresh_retry_wait(failures).count(), expected[failures - 1]) << failures;
}

TEST(ExchangeReply, TokenAndExpiryForms) {
    // Every reply here is read against this fixed instant, so an expiry of 1704070800 is now +
    // 3600. The fallback for any unusable expiry is also now + 3600.
    constexpr std::int64_t now = 1'704'067'200;  // 2024-01-01T00:00:00Z
    const std::string fallback = std::to_string(now + 3600);
    struct Case {
        std::string body;
        std::string outcome;  // "<token> <expiry>" or the terminal message
    };
    // The three string forms (Z, lower-case t and z with a fraction, and a +01:00 offset at 02:00)
    // all name one hour after now. An integer, even a negative one, is taken as it stands. A
    // fraction, a value beyond int64, free text, null or a missing field all fall back. The token
    // must begin with "zbt_", and "zbt_" alone passes.
    const Case cases[] = {
        {R"({"token":"zbt_a","expires_at":1704070800})", "zbt_a 1704070800"},
        {R"({"token":"zbt_a","expires_at":"2024-01-01T01:00:00Z"})", "zbt_a 1704070800"},
        {R"({"token":"zbt_a","expires_at":"2024-01-01 02:00:00+01:00"})", "zbt_a 1704070800"},
        {R"({"token":"zbt_a","expires_at":"2024-01-01t01:00:00.75z"})", "zbt_a 1704070800"},
        {R"({"token":"zbt_a","expires_at":-5})", "zbt_a -5"},
        {R"({"token":"zbt_a","expires_at":1704070800.5})", "zbt_a " + fallback},
        {R"({"token":"zbt_a","expires_at":18446744073709551615})", "zbt_a " + fallback},
        {R"({"token":"zbt_a","expires_at":"tomorrow"})", "zbt_a " + fallback},
        {R"({"token":"zbt_a","expires_at":null})", "zbt_a " + fallback},
        {R"({"token":"zbt_a","other":1})", "zbt_a " + fallback},
        {R"({"token":"zbt_"})", "zbt_ " + fallback},
        {R"({"token":"zbt"})", "exchange response has no zbt_ token"},
        {R"({"token":"xbt_aaaa"})", "exchange response has no zbt_ token"},
        {R"({"token":7})", "exchange response has no zbt_ token"},
        {R"(["zbt_a"])", "exchange response has no zbt_ token"},
        {R"({"token":"zbt_a")", "exchange returned invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string body = c.body;
        // The body is passed as a mutable string, and the check that follows requires the reader
        // to leave it empty on success and on failure alike.
        auto reply = read_exchange_reply(body, now);
        EXPECT_TRUE(body.empty());
        if (reply) {
            EXPECT_EQ(std::string(reply->token.expose()) + " " + std::to_string(reply->expires_at), c.outcome);
        } else {
            // Every rejected reply here is a terminal error, never one that will be retried.
            EXPECT_EQ(reply.error(), TokenEndpointError::terminal(c.outcome));
        }
    }
}

TEST_F(TokenRefresh, TheFirstExchangeComesAtExpiryLessTheMarginWithItsExactRequest) {
    start();
    // The cell expires 3600 s out, so the first wait is 2700 s: the exchange starts when 900 s
    // remain.
    ASSERT_TRUE(advance_when_armed(2700s));
    ASSERT_TRUE(wait_refresh_log(log::Level::Info));
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    std::vector<std::pair<std::string, std::string>> headers;
    // Host is left out because its value follows the relay's port. The rest must match in name,
    // value and order, and a Content-Length of 2 is the size of the "{}" body.
    for (const auto& [name, value] : sent[0].headers)
        if (name != "Host") headers.emplace_back(name, value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"x-zorv-client", "acp/0.1.0"},
                                                                          {"Authorization", "Bearer zbt_start"},
                                                                          {"Content-Type", "application/json"},
                                                                          {"Content-Length", "2"}}));
    const auto info = refresh_logs(log::Level::Info);
    EXPECT_EQ(info[0].message, "bot token exchanged and re-AUTHed");
    // The first successful store moves the cell from generation 0 to 1.
    EXPECT_EQ(info[0].field("generation"), "1");
    EXPECT_EQ(peer.asked(), 1u);
    // The relay mints a fresh token per exchange, and the cell's expiry is one hour from the
    // exchange time.
    EXPECT_EQ(current_bot_token(cell).token.expose(), relay->minted_tokens().at(0));
    EXPECT_EQ(current_token_expiry(cell), now() + 3600);
    // The next one is due again 45 minutes on, and goes out with the new token.
    ASSERT_TRUE(advance_when_armed(2700s));
    ASSERT_TRUE(wait_exchanges(2));
    EXPECT_EQ(exchanges()[1].header("Authorization"), std::optional<std::string_view>("Bearer " + relay->minted_tokens()[0]));
    EXPECT_TRUE(exits.reasons().empty());
}

TEST_F(TokenRefresh, ATokenDueWithinTheMarginIsExchangedAtOnceAndAgainWhileItStaysDue) {
    // With 899 s left, the token is already inside the 900 s margin, so the refresher exchanges
    // without waiting.
    expire_in(899);
    const std::string soon = R"({"token":"zbt_soon","expires_at":)" + std::to_string(now() + 100) + "}";
    // This first reply expires in 100 s, still inside the margin, so the refresher must exchange
    // again at once. After that, the relay's default reply ends the loop.
    relay->script_http("/auth/token/exchange", {HttpScript::with_body(soon)});
    // The second exchange sends zbt_soon as its bearer, and the relay rejects tokens it has not
    // been told to accept.
    relay->accept_token("zbt_soon");
    start();
    ASSERT_TRUE(wait_exchanges(2));
    ASSERT_TRUE(wait_refresh_log(log::Level::Info, 2));
    EXPECT_EQ(exchanges()[1].header("Authorization"), std::optional<std::string_view>("Bearer zbt_soon"));
    // Both exchanges share one manual time, which shows that no timer was waited on between them.
    EXPECT_EQ(exchanges()[1].clock_at, exchanges()[0].clock_at);
}

TEST_F(TokenRefresh, TransientFailuresRetryOnTheLadderAndASuccessStartsItAgain) {
    // At exactly 900 s left the token counts as due, so the first exchange goes out immediately.
    expire_in(900);
    // Seven scripted 503s are used up first, and the eighth exchange gets the relay's default
    // success.
    for (int i = 0; i < 7; ++i) relay->script_http("/auth/token/exchange", {HttpScript::with_status(503, "")});
    start();
    // The exchange's own 8 s limit is armed while a request is out: wait for each failure's warning
    // so that only the ladder's wait can match.
    std::size_t failed = 0;
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 60s, 60s}) {
        ASSERT_TRUE(wait_refresh_log(log::Level::Warn, ++failed));
        ASSERT_TRUE(advance_when_armed(wait));
    }
    ASSERT_TRUE(wait_refresh_log(log::Level::Info));
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 8u);
    std::vector<pf::Clock::duration> gaps;
    for (std::size_t i = 1; i < sent.size(); ++i) gaps.push_back(sent[i].clock_at - sent[i - 1].clock_at);
    EXPECT_EQ(gaps, (std::vector<pf::Clock::duration>{1s, 2s, 4s, 8s, 16s, 60s, 60s}));
    const auto warnings = refresh_logs(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 7u);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        // The trailing space is where the empty 503 body goes in the message.
        EXPECT_EQ(warnings[i].message, "bot token exchange failed, will retry: HTTP 503 ");
        EXPECT_EQ(warnings[i].field("attempt"), std::to_string(i + 1));
    }
    // After the success the count starts over: the next failure waits one second.
    relay->script_http("/auth/token/exchange", {HttpScript::with_status(502, "")});
    // The success stored a token expiring 3600 s out, so the next exchange is 2700 s away.
    ASSERT_TRUE(advance_when_armed(2700s));
    ASSERT_TRUE(wait_refresh_log(log::Level::Warn, 8));
    ASSERT_TRUE(advance_when_armed(1s));
    // Ten exchanges: the eight above, the failed 502 and its retry one second later.
    ASSERT_TRUE(wait_exchanges(10));
    EXPECT_EQ(refresh_logs(log::Level::Warn).back().field("attempt"), "1");
    EXPECT_TRUE(exits.reasons().empty());
}

TEST_F(TokenRefresh, ATransientFailureAfterExpiryEndsForAReissueWithoutAnotherTry) {
    // The token has already expired, so a failure that would otherwise be retried has no time left
    // and becomes a reissue request.
    expire_in(-1);
    relay->script_http("/auth/token/exchange", {HttpScript::with_status(503, "")});
    start();
    ASSERT_TRUE(finished());
    EXPECT_EQ(exits.reasons(), (std::vector<std::string>{"78 bot token expired before it could be exchanged"}));
    EXPECT_EQ(exchanges().size(), 1u);
    EXPECT_EQ(refresh_logs(log::Level::Warn).size(), 1u);
}

TEST_F(TokenRefresh, TerminalRepliesEndForAReissueAndTheTokenStays) {
    struct Case {
        HttpScript reply;
        std::string reason;
    };
    // A 401 reason carries the code from its JSON body, while a 400 with a non-JSON body leaves
    // the reason's tail empty. A body that does not parse, or that lacks a zbt_ token, is also
    // terminal.
    const Case cases[] = {
        {HttpScript::with_status(401, R"({"code":"invalid_token"})"), "HTTP 401 invalid_token"},
        {HttpScript::with_status(400, "bad"), "HTTP 400 "},
        {HttpScript::with_body("{"), "exchange returned invalid JSON"},
        {HttpScript::with_body(R"({"token":"zbt"})"), "exchange response has no zbt_ token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A fresh recorder and cell for each case, so every case expects exactly one reason and
        // generation 0.
        ReissueRecorder recorder;
        expire_in(900);
        relay->script_http("/auth/token/exchange", {c.reply});
        start();
        ASSERT_TRUE(finished());
        EXPECT_EQ(recorder.reasons(), (std::vector<std::string>{"78 " + c.reason}));
        EXPECT_EQ(current_bot_token(cell).token.expose(), "zbt_start");
        EXPECT_EQ(cell.generation->load(), 0u);
        // The task has already finished, so it is only cleared and TearDown has nothing to cancel.
        task.reset();
    }
    // No case reached a re-AUTH, because a terminal reply stores no token.
    EXPECT_EQ(peer.asked(), 0u);
}

TEST_F(TokenRefresh, ReAuthOutcomes) {
    using Act = ReAuthPeer::Act;
    struct Case {
        ReAuthPeer::Answer answer;
        std::string warning;  // empty: none
        std::string reason;   // empty: no exit
    };
    // Only an auth-required refusal ends the process. Any other refusal, a timeout or a dropped
    // reply becomes a warning, and the refresher keeps running.
    const Case cases[] = {
        {{Act::Accept, ""}, "", ""},
        {{Act::Refuse, "auth-required: token_revoked"}, "", "78 re-AUTH rejected: auth-required: token_revoked"},
        {{Act::Refuse, "restricted: not now"}, "re-AUTH after exchange failed: restricted: not now", ""},
        {{Act::Hold, ""}, "re-AUTH after exchange failed: re-AUTH timed out waiting for OK auth", ""},
        {{Act::Drop, ""}, "re-AUTH after exchange failed: relay task dropped the re-AUTH", ""},
    };
    // The peer is shared across cases and its count never resets, so each round waits for the
    // count to reach its own round number.
    std::size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.text + " " + c.warning);
        ReissueRecorder recorder;
        logs.clear();
        expire_in(900);
        peer.script({c.answer});
        start();
        ++round;
        ASSERT_TRUE(eventually([&] { return peer.asked() == round; }));
        if (c.answer.act == Act::Hold) {
            // The held reply is never answered, so the re-AUTH gives up once its 20 s limit
            // expires.
            ASSERT_TRUE(advance_when_armed(20s));
        }
        if (!c.reason.empty()) {
            ASSERT_TRUE(finished());
        } else {
            // Cases with no exit keep the task alive, so completion is judged by the success info
            // log, or by the warning when one is expected.
            ASSERT_TRUE(eventually([&] { return !refresh_logs(c.warning.empty() ? log::Level::Info : log::Level::Warn).empty(); }));
        }
        EXPECT_EQ(recorder.reasons(), c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
        if (!c.warning.empty()) {
            EXPECT_EQ(refresh_logs(log::Level::Warn).at(0).message, c.warning);
        }
        // The new token is stored whatever the relay said.
        EXPECT_EQ(current_bot_token(cell).token.expose(), relay->minted_tokens().back());
        EXPECT_EQ(cell.generation->load(), 1u);
        // Every case ends with the task cancelled and joined, whether or not it finished, before
        // the next case replaces the cell.
        task->cancel();
        task->join_blocking();
        task.reset();
    }
    // A queue that is closed: the relay task has stopped.
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(1);
    { auto gone = std::move(rx); }
    logs.clear();
    expire_in(900);
    start(RelayCommandSender(std::move(tx)));
    ASSERT_TRUE(wait_refresh_log(log::Level::Warn));
    EXPECT_EQ(refresh_logs(log::Level::Warn).at(0).message, "re-AUTH after exchange failed: relay task stopped");
    // The token is still stored before the re-AUTH is attempted.
    EXPECT_EQ(cell.generation->load(), 1u);
}

TEST_F(TokenRefresh, AStoreAgainstAMovedGenerationIsSkippedSilently) {
    expire_in(900);
    // The cell changes while the exchange is under way.
    relay->set_http_handler([this](const zorv::testing::RelayHttpRequest&) {
        // The handler stores a different token into the cell from generation 0 before it answers,
        // so the refresher's own store, made against generation 0, no longer matches.
        store_refreshed_token(cell, 0, pf::SecretString(std::string_view("zbt_other")), now() + 7200);
        // The late reply's expiry of 1 would make the next wait zero if it were stored. It is not
        // stored, so its expiry plays no part.
        return zorv::testing::RelayHttpAnswer{200, {}, R"({"token":"zbt_late","expires_at":1})"};
    });
    start();
    // Skipped: the next wait is taken from the cell as it now stands.
    ASSERT_TRUE(eventually([&] {
        const auto deadlines = clock.pending_deadlines();
        // The cell now expires 7200 s out, so the next exchange is 7200 - 900 = 6300 s away.
        return std::ranges::find(deadlines, clock.now() + 6300s) != deadlines.end();
    }));
    EXPECT_EQ(current_bot_token(cell).token.expose(), "zbt_other");
    EXPECT_EQ(cell.generation->load(), 1u);
    EXPECT_EQ(peer.asked(), 0u);
    EXPECT_TRUE(refresh_logs(log::Level::Info).empty());
    EXPECT_TRUE(refresh_logs(log::Level::Warn).empty());
}

// ---- with the real connection ----

TEST(TokenRefreshConnection, TheReAuthCarriesTheNewTokenAndARevokedOneEndsOnce) {
    pf::Runtime rt{2};
    pf::ManualClock clock;
    ReissueRecorder exits;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    options.tokens = {"zbt_start"};
    options.clock = &clock;
    auto relay = FakeRelay::start(options);
    auto cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_start")), pf::unix_seconds(clock) + 900);
    // The credentials share the cell with the refresher, so a token the refresher stores is the
    // one the connection sends on its next AUTH.
    const BotCredentials credentials{cell, core::SigningIdentity::token(bot_key().public_key())};
    RelayEnvironment env;
    env.clock = &clock;
    std::optional<RelayHandle> handle;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto connected = co_await connect_relay_initial(relay->ws_url(), bot_hex(), std::nullopt, credentials, env);
        if (connected) handle.emplace(std::move(*connected));
    });
    ASSERT_TRUE(handle);
    auto refresh = pf::spawn(rt.executor(), run_token_refresh(relay->http_url(), cell, handle->commands, clock));
    // Two AUTH frames: the one from the initial connect, and the re-AUTH sent after the first
    // exchange. That exchange starts at once because only 900 s were left.
    ASSERT_TRUE(eventually([&] { return relay->texts("AUTH").size() == 2 && !logs_starting(logs, kRefreshTarget, "bot token exchanged").empty(); }));
    EXPECT_EQ(relay->texts("AUTH")[1], R"(["AUTH",{"token":")" + relay->minted_tokens().at(0) + R"("}])");

    // The next exchange's re-AUTH is refused as revoked: one report, whoever sees it first.
    relay->script_auth({Verdict::refuse("auth-required: token_revoked")});
    // This reply expires in 60 s, and the re-AUTH for it is the one the relay refuses as revoked.
    relay->script_http("/auth/token/exchange",
                       {HttpScript::with_body(R"({"token":"zbt_next","expires_at":)" +
                                              std::to_string(pf::unix_seconds(clock) + 60) + "}")});
    // The first exchange stored a token expiring 3600 s out, so 2700 s brings the next exchange
    // due.
    clock.advance(2700s);
    ASSERT_TRUE(eventually([&] { return !exits.reasons().empty(); }));
    ASSERT_TRUE(eventually([&] { return refresh.finished(); }));
    const auto reasons = exits.reasons();
    // The connection and the refresher may both see the refusal, but only one exit reason may be
    // recorded.
    ASSERT_EQ(reasons.size(), 1u);
    // Only the suffix is checked, so the exit code prefix is not part of the comparison.
    EXPECT_TRUE(reasons[0].ends_with("re-AUTH rejected: auth-required: token_revoked")) << reasons[0];
    EXPECT_EQ(current_bot_token(cell).token.expose(), "zbt_next");
    // The handle is moved into shutdown, so it cannot be used after this.
    run_driven(rt, clock, shutdown_relay(std::move(*handle)));
}

// The relay fails once at step n of the whole exchange (the principal lookup, the connection with
// its token AUTH and OK, one exchange, its re-AUTH and OK), for every n and several kinds of
// failure. Every run ends within its limits with the principal and a stored token, or with the
// one report for a reissue that the failure calls for; a failed step never passes for a good one.
TEST(TokenModeFailLoop, EachStepFailsOnceAndIsRetriedWarnedOrReported) {
    pf::Runtime rt{2};
    // The relay reports this principal, and the lookup must return an id whose hex form matches
    // it.
    const std::string principal(64, '7');
    struct Outcome {
        bool principal = false;
        bool refreshed = false;
        std::vector<std::string> exits;
        std::string connect_error;
        std::size_t steps = 0;
        pf::Clock::duration elapsed{};
    };
    // Each run gets its own clock, relay, recorder and log capture, so one failure cannot leak
    // into the next. Only the runtime is shared.
    auto run = [&](std::optional<FailAt> failure) {
        Outcome out;
        pf::ManualClock clock;
        ReissueRecorder exits;
        log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
        FakeRelayOptions options;
        options.auth = RelayAuth::Token;
        options.tokens = {"zbt_start"};
        options.principal = principal;
        options.clock = &clock;
        auto relay = FakeRelay::start(options);
        if (failure) relay->fail_at(*failure);
        const auto start = clock.now();
        auto looked = run_driven(rt, clock, resolve_bot_principal(relay->ws_url(), pf::SecretString(std::string_view("zbt_start")), clock));
        out.principal = looked && pf::hex_encode(pf::ByteView(looked->principal_id)) == principal;
        // A lookup that fails must leave an exit reason behind, because a silent failure would
        // pass for neither outcome.
        EXPECT_TRUE(out.principal || !exits.reasons().empty()) << (looked ? "" : looked.error().message);
        if (!out.principal) {
            out.exits = exits.reasons();
            return out;
        }
        auto cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_start")), pf::unix_seconds(clock) + 900);
        const BotCredentials credentials{cell, core::SigningIdentity::token(*pf::nostr::PublicKey::from_hex(principal))};
        RelayEnvironment env;
        env.clock = &clock;
        std::optional<RelayResult<RelayHandle>> handle;
        auto connect = [&]() -> boost::asio::awaitable<void> {
            handle.emplace(co_await connect_relay_initial(relay->ws_url(), principal, std::nullopt, credentials, env));
        };
        run_driven(rt, clock, connect());
        EXPECT_TRUE(handle);
        // The coroutine always sets handle, so an empty one means run_driven returned before the
        // connect completed.
        if (!handle) return out;
        if (!*handle) {
            // The relay connection's own rule: a frame that is not JSON during authentication ends
            // the initial connect with its error.
            out.connect_error = relay_error_display(handle->error());
            return out;
        }
        auto refresh = pf::spawn(rt.executor(), run_token_refresh(relay->http_url(), cell, (*handle)->commands, clock));
        // The refresher is watched until it ends or logs its success or re-AUTH warning, whichever
        // comes first.
        const bool settled = drive(clock, [&] {
            return refresh.finished() || !logs_starting(logs, kRefreshTarget, "bot token exchanged and re-AUTHed").empty() ||
                   !logs_starting(logs, kRefreshTarget, "re-AUTH after exchange failed").empty();
        });
        EXPECT_TRUE(settled);
        // Generation 1 means exactly one store landed. A failed step must never have stored a
        // token.
        out.refreshed = cell.generation->load() == 1;
        if (out.refreshed) {
            const auto minted = relay->minted_tokens();
            EXPECT_FALSE(minted.empty());
            if (!minted.empty()) {
                EXPECT_EQ(current_bot_token(cell).token.expose(), minted.back());
            }
        }
        out.exits = exits.reasons();
        out.steps = relay->steps();
        out.elapsed = clock.now() - start;
        // A refresher that ended with a warning is still running, so it is stopped before the
        // connection shuts down.
        refresh.cancel();
        refresh.join_blocking();
        run_driven(rt, clock, shutdown_relay(std::move(**handle)));
        return out;
    };

    // The clean run counts the relay's steps, which sets how many failure points each kind is
    // tried at.
    const auto clean = run(std::nullopt);
    ASSERT_TRUE(clean.principal && clean.refreshed);
    ASSERT_TRUE(clean.exits.empty());
    ASSERT_GE(clean.steps, 7u);
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage,
                      FailAt::Kind::ErrorStatus}) {
        for (std::size_t step = 1; step <= clean.steps; ++step) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " at step " + std::to_string(step));
            const auto got = run(FailAt{step, kind});
            // Garbage during authentication ends the initial connect with a JSON error, which is a
            // third outcome besides success and a reissue.
            if (!got.connect_error.empty()) {
                EXPECT_EQ(kind, FailAt::Kind::Garbage);
                EXPECT_TRUE(got.connect_error.starts_with("JSON error: ")) << got.connect_error;
            } else if (got.exits.empty()) {
                EXPECT_TRUE(got.principal);
                EXPECT_TRUE(got.refreshed);
            } else {
                // Only a reply that is no token at all ends the run: a body that is not JSON.
                EXPECT_EQ(kind, FailAt::Kind::Garbage);
                ASSERT_EQ(got.exits.size(), 1u);
                EXPECT_TRUE(got.exits[0] == "78 GET /auth/me rejected the bot token: /auth/me returned invalid JSON" ||
                            got.exits[0] == "78 exchange returned invalid JSON")
                    << got.exits[0];
            }
            // Within the ladder, the limits and the retries they lead to: never an unbounded wait.
            EXPECT_LT(got.elapsed, 300s);
        }
    }
}

}  // namespace
}  // namespace zorv::acp
