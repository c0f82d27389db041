// Catalog requests against the fake provider: the outcome table of one request with its attempts,
// waits and texts, the error excerpts, and catalogs read in pages.
#include <zorv/platform/json.hpp>

#include "catalog/catalog_fixture.hpp"

namespace zorv::agent::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ztest::ScriptedAnswer;

constexpr std::string_view kLabel = "Test catalog";
constexpr std::string_view kPath = "/api/test/catalog";

class CatalogRequestTest : public CatalogTest {
protected:
    std::expected<json::value, AgentError> request(std::function<bool(std::size_t)> stalled = {}) {
        return drive<std::expected<json::value, AgentError>>(
            [this]() { return request_catalog_with_retries(http, url(kPath), std::string(kLabel), token, policy, clock); },
            std::move(stalled));
    }
    // The limits of the first `held` attempts, which the fake holds without an answer, are passed
    // once each has arrived.
    std::function<bool(std::size_t)> held_attempts(std::size_t held) {
        return [this, held](std::size_t passed) { return passed < held && requests_to(kPath).size() > passed; };
    }
};

ScriptedAnswer answer(unsigned status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

TEST_F(CatalogRequestTest, TransientStatusesAreTriedAgainAfterTheFixedWait) {
    fake->script(std::string(kPath), answer(503, "busy"));
    fake->script(std::string(kPath), answer(503, "busy"));
    fake->script(std::string(kPath), ztest::json_answer(200, json::object{{"ok", true}}));
    auto got = request();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(platform::json::write_compact(*got), R"({"ok":true})");

    const auto sent = requests_to(kPath);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer dapi-0123456789abcdef");
    const auto warns = records(kRetryingText);
    ASSERT_EQ(warns.size(), 2u);
    for (std::size_t i = 0; i < warns.size(); ++i) {
        EXPECT_EQ(warns[i].level, platform::log::Level::Warn);
        EXPECT_EQ(warns[i].field("catalog"), std::string(kLabel));
        EXPECT_EQ(warns[i].field("attempt"), std::to_string(i + 1));
        EXPECT_EQ(warns[i].field("max_attempts"), "3");
        EXPECT_EQ(warns[i].field("status"), "503");
        EXPECT_EQ(warns[i].field("reason"), "transient status");
    }
    // Each retry waited 100 ms on the clock, and nothing else was waited for between attempts.
    EXPECT_EQ(clock.delays([](auto d) { return d < 1s; }), (std::vector<platform::Clock::duration>{100ms, 100ms}));
}

// The outcome of one request by what the fake answers; every attempt the request makes is listed.
TEST_F(CatalogRequestTest, OutcomeTable) {
    const std::string big(kCatalogBodyLimit + 1, ' ');
    ScriptedAnswer lying_length = ztest::json_answer(200, json::object{});
    lying_length.content_length = kCatalogBodyLimit + 1;
    ScriptedAnswer cut_body = answer(200, R"({"endpoints":[)");
    cut_body.content_length = 100;
    ScriptedAnswer closed;
    closed.close_without_answer = true;
    ScriptedAnswer redirect = answer(302, "");
    redirect.headers.emplace_back("Location", "/elsewhere");
    struct Case {
        std::string name;
        std::vector<ScriptedAnswer> answers;
        AgentError::Kind kind;
        std::string message;  // the whole text, or its beginning when it ends in "..."
        std::size_t retry_warnings;
    };
    const std::string label(kLabel);
    const std::vector<Case> cases = {
        {"503 three times", {answer(503, "busy"), answer(503, "busy"), answer(503, "busy")}, AgentError::Kind::Llm,
         label + " transient HTTP 503: busy", 2},
        {"499 is passing too", {answer(499, "gone"), answer(200, "{}")}, AgentError::Kind::Llm, "", 1},
        {"404", {answer(404, "no such catalog")}, AgentError::Kind::Llm, label + " failed HTTP 404: no such catalog", 0},
        {"429", {answer(429, "slow down")}, AgentError::Kind::Llm, label + " failed HTTP 429: slow down", 0},
        {"401", {answer(401, "who are you")}, AgentError::Kind::LlmAuth, label + " HTTP 401", 0},
        {"redirect not followed", {redirect}, AgentError::Kind::Llm, label + " failed HTTP 302: ", 0},
        {"announced too large", {lying_length}, AgentError::Kind::Llm, label + " response exceeded 2097152 bytes", 0},
        {"body too large", {answer(200, big)}, AgentError::Kind::Llm, label + " response exceeded 2097152 bytes", 0},
        {"not JSON", {answer(200, "<html>"), answer(200, "<html>"), answer(200, "<html>")}, AgentError::Kind::Llm,
         label + " response parse failed: ...", 2},
        {"cut body", {cut_body, cut_body, cut_body}, AgentError::Kind::Llm, label + " response body read failed: ...", 2},
        {"no answer", {closed, closed, closed}, AgentError::Kind::Llm, label + " request failed: ...", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = ztest::FakeProvider::start();
        log.clear();
        for (const auto& a : c.answers) fake->script(std::string(kPath), a);
        auto got = request();
        EXPECT_EQ(requests_to(kPath).size(), c.answers.size());
        EXPECT_EQ(records(kRetryingText).size(), c.retry_warnings);
        if (c.message.empty()) {
            EXPECT_TRUE(got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(got.error().message.starts_with(c.message.substr(0, c.message.size() - 3))) << got.error().message;
        } else {
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    EXPECT_EQ(requests_to("/elsewhere").size(), 0u);
}

TEST_F(CatalogRequestTest, ASlowAttemptIsAbandonedAtItsLimitAndTriedAgain) {
    ScriptedAnswer slow = answer(200, "{}");
    slow.delay_before_head = std::chrono::hours(1);
    fake->script(std::string(kPath), slow);
    fake->script(std::string(kPath), slow);
    fake->script(std::string(kPath), ztest::json_answer(200, json::array{1}));
    auto got = request(held_attempts(2));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(requests_to(kPath).size(), 3u);
    const auto warns = records(kRetryingText);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].field("reason"), "attempt timeout");
    EXPECT_EQ(warns[0].field("status"), std::nullopt);

    // Three slow attempts: the text names the limit, 10s or a shortened one.
    for (auto [limit, text] : {std::pair{10000ms, "10s"}, std::pair{1500ms, "1.5s"}}) {
        fake = ztest::FakeProvider::start();
        for (int i = 0; i < 3; ++i) fake->script(std::string(kPath), slow);
        policy.attempt_timeout = limit;
        auto timed_out = request(held_attempts(3));
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().message, std::string(kLabel) + " request timed out after " + text);
        EXPECT_EQ(requests_to(kPath).size(), 3u);
    }
}

TEST_F(CatalogRequestTest, AnUnusableUrlFailsAtOnce) {
    auto got = drive<std::expected<json::value, AgentError>>([this]() {
        return request_catalog_with_retries(http, "ftp://127.0.0.1/x", std::string(kLabel), token, policy, clock);
    });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(std::string(kLabel) + " request failed: ")) << got.error().message;
    EXPECT_TRUE(records(kRetryingText).empty());
}

TEST_F(CatalogRequestTest, AttemptsCountFromOne) {
    policy.max_attempts = 0;
    fake->script(std::string(kPath), answer(503, "busy"));
    auto got = request();
    ASSERT_FALSE(got);
    EXPECT_EQ(requests_to(kPath).size(), 1u);
}

TEST(CatalogErrorText, ExcerptHidesTheTokenAndKeepsWholeCharacters) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string name;
        unsigned status;
        std::string body;
        std::string token;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"token redacted", 500, "bad tok and tok again", "tok", "L transient HTTP 500: bad [redacted] and [redacted] again"},
        {"no token", 400, "bad", "", "L failed HTTP 400: bad"},
        {"600 is not passing", 600, "x", "t", "L failed HTTP 600: x"},
        {"cut before a split character", 418, std::string(4095, 'a') + e_acute, "t",
         "L failed HTTP 418: " + std::string(4095, 'a')},
        {"exactly the limit", 418, std::string(4094, 'a') + e_acute, "t", "L failed HTTP 418: " + std::string(4094, 'a') + e_acute},
        {"token too long to show anything", 500, "body", std::string(4097, 'k'), "L transient HTTP 500: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentError e = classify_catalog_http_error("L", c.status, c.body, c.token);
        EXPECT_EQ(e.kind, AgentError::Kind::Llm);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST_F(CatalogRequestTest, AnErrorBodyFullOfTheTokenShowsNoPieceOfIt) {
    // The read stops at the token's length plus 4096 bytes, 17 bytes into an occurrence.
    std::string body;
    while (body.size() < 3 * kCatalogErrorExcerptBytes) body += std::string(token.expose()) + " -- ";
    fake->script(std::string(kPath), answer(404, body));
    auto got = request();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(std::string(kLabel) + " failed HTTP 404: [redacted] -- [redacted] -- "));
    EXPECT_TRUE(got.error().message.ends_with("[redacted] -- ")) << got.error().message;
}

TEST(CatalogStepError, KeepsCatalogKindsAndWrapsOthers) {
    EXPECT_EQ(catalog_step_error("L", AgentError::llm("m"), "response parse failed"),
              AgentError::llm("L response parse failed: m"));
    EXPECT_EQ(catalog_step_error("L", AgentError::llm_auth("m"), "step"), AgentError::llm_auth("L step: m"));
    EXPECT_EQ(catalog_step_error("L", AgentError::mcp("m"), "step"), AgentError::llm("L step: " + fmt_agent_error(AgentError::mcp("m"))));
    EXPECT_EQ(percent_encode_component("a b/c~d._-Z9+%"), "a%20b%2Fc~d._-Z9%2B%25");
}

// A small catalog of its own for the paging rules: one item a page.
constexpr std::string_view kPagedPath = "/api/test/paged";

std::expected<CatalogPage<CatalogModel>, AgentError> parse_test_page(const json::value& page) {
    const auto* o = page.if_object();
    const auto* items = o ? o->if_contains("items") : nullptr;
    if (!items || !items->is_array()) return std::unexpected(AgentError::llm("unexpected response (missing 'items' array)"));
    CatalogPage<CatalogModel> out;
    for (const auto& i : items->get_array()) out.items.push_back(CatalogModel{std::string(i.as_string()), {}});
    if (const auto* next = o->if_contains("next_page_token"); next && next->is_string() && !next->get_string().empty())
        out.next_page_token = std::string(next->get_string());
    return out;
}

constexpr CatalogDescriptor<CatalogModel> kTestPaged{"Paged catalog", kPagedPath, "?page_size=100", &parse_test_page};

json::value test_page(std::string item, std::optional<std::string> next) {
    return canned::catalog_page("items", {json::value(std::move(item))}, std::move(next));
}

TEST_F(CatalogRequestTest, PagesAreReadInOrderUntilTheLastOrALimit) {
    struct Case {
        std::string name;
        std::vector<json::value> pages;
        std::vector<std::string> items;  // when read whole
        std::string error;
        std::size_t requests;
    };
    std::vector<json::value> chain;
    for (int i = 1; i <= 21; ++i) chain.push_back(test_page("p" + std::to_string(i), i < 21 ? std::optional("t" + std::to_string(i)) : std::nullopt));
    std::vector<json::value> twenty(chain.begin(), chain.begin() + 20);
    twenty.back() = test_page("p20", std::nullopt);
    const std::vector<Case> cases = {
        {"token needing escapes", {test_page("a", "x y/z"), test_page("b", std::nullopt)}, {"a", "b"}, "", 2},
        {"empty token ends", {test_page("a", "")}, {"a"}, "", 1},
        {"repeated token", {test_page("a", "x"), test_page("b", "x")}, {}, "Paged catalog pagination repeated page token \"x\"", 2},
        {"quoted token", {test_page("a", "q\"\\\n"), test_page("b", "q\"\\\n")}, {},
         "Paged catalog pagination repeated page token \"q\\\"\\\\\\n\"", 2},
        {"twenty pages", twenty, {}, "", 20},
        {"a 21st page is never asked for", chain, {}, "Paged catalog pagination exhausted after 20 pages", 20},
        {"a page without its list", {json::object{{"other", 1}}}, {},
         "Paged catalog response parse failed: unexpected response (missing 'items' array)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = ztest::FakeProvider::start();
        fake->serve_pages(std::string(kPagedPath), c.pages);
        auto got = drive<ModelServiceCatalogRead>(
            [this]() { return fetch_paged_catalog(http, fake->base_url(), kTestPaged, token, policy, clock); });
        EXPECT_EQ(requests_to(kPagedPath).size(), c.requests);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), AgentError::llm(c.error));
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        if (!c.items.empty()) {
            EXPECT_EQ(ids_of(*got), c.items);
        }
        EXPECT_EQ(got->size(), c.requests);
    }
    // The first page by the descriptor's query, the next by its token, escaped.
    fake = ztest::FakeProvider::start();
    fake->serve_pages(std::string(kPagedPath), {test_page("a", "x y/z"), test_page("b", std::nullopt)});
    drive<ModelServiceCatalogRead>(
        [this]() { return fetch_paged_catalog(http, fake->base_url(), kTestPaged, token, policy, clock); });
    const auto sent = requests_to(kPagedPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, std::string(kPagedPath) + "?page_size=100");
    EXPECT_EQ(sent[1].target, std::string(kPagedPath) + "?page_size=100&page_token=x%20y%2Fz");
}

TEST_F(CatalogRequestTest, AFailedPageLosesTheWholeCatalog) {
    fake->serve_pages(std::string(kPagedPath), {test_page("a", "next"), test_page("b", std::nullopt)});
    // The second page's request is refused; the scripted answer goes before the pages.
    fake->script(std::string(kPagedPath), ztest::json_answer(200, test_page("a", "next")));
    fake->script(std::string(kPagedPath), answer(404, "gone"));
    auto got = drive<ModelServiceCatalogRead>(
        [this]() { return fetch_paged_catalog(http, fake->base_url(), kTestPaged, token, policy, clock); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AgentError::llm("Paged catalog failed HTTP 404: gone"));
}

}  // namespace
}  // namespace zorv::agent::testing
