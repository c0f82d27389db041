// The bounded reader of sign-in replies against a loopback server: caps by status, announced
// lengths refused unread, chunked bodies cut at the cap, one JSON text; and the form bodies.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth_http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/fake_oauth.hpp>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using zorv::testing::OAuthReply;
using zorv::testing::oauth_text;

class BoundedReaderTest : public zorv::testing::AsyncTest {
protected:
    // The discovery path answers `reply`; the exchange's outcome.
    std::optional<SignInReply> fetch(OAuthReply reply, bool read_failure_bodies = true) {
        oauth_->set_discovery(std::move(reply));
        auto client = platform::HttpClient::create();
        return run([&]() -> boost::asio::awaitable<std::optional<SignInReply>> {
            platform::HttpRequest request;
            request.url = oauth_->discovery_url();
            // Longer than the run's own limit: a reader that waited for a body it should refuse
            // ends the test program instead of passing.
            co_return co_await exchange_sign_in(*client, std::move(request), 60s, read_failure_bodies);
        });
    }

    std::unique_ptr<zorv::testing::FakeOAuth> oauth_ = zorv::testing::FakeOAuth::start();
};

std::string json_string_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST_F(BoundedReaderTest, CapsByStatus) {
    struct Case {
        std::string name;
        OAuthReply reply;
        bool has_value;
    };
    auto with = [](unsigned status, std::string body, bool chunked = false) {
        auto r = oauth_text(status, std::move(body), "application/json");
        r.chunked = chunked;
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"exactly 1 MiB", with(200, json_string_of_size(kSuccessBodyCap)), true});
    cases.push_back({"1 MiB + 1", with(200, json_string_of_size(kSuccessBodyCap + 1)), false});
    cases.push_back({"chunked 1 MiB", with(200, json_string_of_size(kSuccessBodyCap), true), true});
    cases.push_back({"chunked 1 MiB + 1", with(200, json_string_of_size(kSuccessBodyCap + 1), true), false});
    cases.push_back({"400 of 20,000", with(400, json_string_of_size(20000)), false});
    cases.push_back({"200 of 20,000", with(200, json_string_of_size(20000)), true});
    cases.push_back({"400 of exactly 16 KiB", with(400, json_string_of_size(kOtherBodyCap)), true});
    cases.push_back({"500 chunked 16 KiB + 1", with(500, json_string_of_size(kOtherBodyCap + 1), true), false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fetch(std::move(c.reply));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body.has_value(), c.has_value);
    }
}

TEST_F(BoundedReaderTest, OversizeIsRefusedWithoutReadingOn) {
    // The reply announces 2,000,000 bytes and sends none: refused from the announcement alone.
    auto announced = oauth_text(200, "", "application/json");
    announced.content_length = 2'000'000;
    announced.stall_after_bytes = 0;
    auto got = fetch(announced);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200u);
    EXPECT_FALSE(got->body);

    // A chunked reply that passes the cap and then stalls: reading stops at the cap.
    auto endless = oauth_text(200, std::string(3 * kSuccessBodyCap, ' '), "application/json");
    endless.chunked = true;
    endless.stall_after_bytes = kSuccessBodyCap + 64 * 1024;
    got = fetch(endless);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->body);

    // A failure status is not read at all when the caller does not want it.
    auto stalled_error = oauth_text(404, "{}", "application/json");
    stalled_error.stall_after_bytes = 0;
    got = fetch(stalled_error, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404u);
    EXPECT_FALSE(got->body);
}

TEST_F(BoundedReaderTest, OneJsonTextOfAnyKind) {
    struct Case {
        std::string body;
        std::optional<std::string> value;  // compact
    };
    const Case cases[] = {
        {"", std::nullopt},
        {R"({"a":1} extra)", std::nullopt},
        {"  {\"a\":1}\n", R"({"a":1})"},
        {R"("text")", R"("text")"},
        {"42", "42"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = fetch(oauth_text(200, c.body, "application/json"));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->body.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(platform::json::write_compact(*got->body), *c.value);
        }
    }
}

TEST_F(BoundedReaderTest, NoReplyAtAll) {
    auto cut = oauth_text(200, R"({"a":"long enough to cut"})", "application/json");
    oauth_->fail_at({1, zorv::testing::OAuthFailAt::Kind::Drop});
    auto dropped = fetch(cut);
    EXPECT_FALSE(dropped);
    oauth_->fail_at({2, zorv::testing::OAuthFailAt::Kind::CutBody});
    auto half = fetch(cut);
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->body);
}

TEST(FormBody, FieldsInOrderPercentEncoded) {
    EXPECT_EQ(form_body({{"grant_type", "authorization_code"}, {"redirect_uri", "http://localhost:8020"}, {"x", "a b+c~"}}),
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8020&x=a%20b%2Bc~");
    const auto request = form_post("https://h/t", "a=b");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace zorv::agent
