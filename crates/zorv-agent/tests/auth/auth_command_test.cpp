// `zorv_agent auth` as a process: its command-line and environment errors, and the whole browser
// sign-in with a real headless Chromium driven over WebDriver, whose token then serves a headless
// acquisition in another process.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/async_test.hpp>

#include "support/agent_process.hpp"
#include "support/auth_fixtures.hpp"

#include <regex>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::AuthDir;
using testing::Env;
using testing::mode_of;
using testing::read_file;
namespace bjson = boost::json;

// The exact closing line a successful sign-in prints to stderr; the allow half of the Chromium
// test compares the whole of stderr against it.
constexpr std::string_view kAuthenticated = "Authenticated. Token cached under ~/.config/zorv-agent/oauth/databricks/.\n";

// Each row runs the built binary as its own process with a fresh home, so no cached token can
// change the outcome, and each must end with exit status 1, nothing on standard output and stderr
// equal to "Error: " plus the row's message and a newline.
TEST(AuthCommandProcess, CommandLineAndEnvironmentErrors) {
    AuthDir home;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> host;
        std::string error;
    };
    const std::string required = "auth databricks: DATABRICKS_HOST required";
    const Case cases[] = {
        {{"auth"}, "https://ws.example", "auth: provider required (try: zorv-agent auth databricks)"},
        {{"auth", "Databricks"}, std::nullopt, "auth: unknown provider \"Databricks\""},
        {{"auth", "Databricks"}, "https://ws.example", "auth: unknown provider \"Databricks\""},
        {{"auth", "openai"}, std::nullopt, "auth: unknown provider \"openai\""},
        {{"auth", "data\tbricks\x01"}, std::nullopt, "auth: unknown provider \"data\\tbricks\\u{1}\""},
        {{"auth", "databricks"}, std::nullopt, required},
        {{"auth", "databricks_v2"}, std::nullopt, required},
        {{"auth", "databricks-v2", "more", "words"}, std::nullopt, required},
        {{"auth", "databricks"}, std::string("https://ws\xff.example"), required},
        {{"auth", "databricks"}, std::string("https://127.0.0.1:1"), "llm: could not reach Databricks to authenticate"},
    };
    for (const auto& c : cases) {
        // Names a failing row by its provider argument, or "(none)" for a bare auth.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        // The environment is rebuilt for every row with only PATH and HOME, so a DATABRICKS_HOST
        // set for an earlier row cannot carry over.
        Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
        if (c.host) env["DATABRICKS_HOST"] = *c.host;
        AgentProcess p(testing::agent_binary(), env, c.args, zorv::testing::Stdin::DevNull);
        EXPECT_EQ(p.wait_exit(60s), 1);
        EXPECT_TRUE(p.drain().empty());
        EXPECT_EQ(p.stderr_text(), "Error: " + c.error + "\n");
    }
}

// chromedriver on an ephemeral port and the W3C WebDriver calls the test needs, spoken with the
// project's own HTTP client.
class WebDriver {
public:
    // Starts chromedriver with --port=0 and scans its output, waiting up to 60 seconds for each
    // line, for the port it reports. If that line never comes, base_ stays empty and ready() is
    // false, so callers check ready() before anything else.
    WebDriver(const AuthDir& dir, platform::Runtime& rt) : rt_(rt), http_(*platform::HttpClient::create()) {
        driver_ = std::make_unique<AgentProcess>("/usr/bin/chromedriver",
                                                 Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}},
                                                 std::vector<std::string>{"--port=0"}, zorv::testing::Stdin::DevNull);
        const std::regex started(R"(started successfully on port (\d+))");
        while (auto line = driver_->read_line(60s)) {
            std::smatch m;
            if (std::regex_search(*line, m, started)) {
                base_ = "http://127.0.0.1:" + std::string(m[1]);
                break;
            }
        }
    }
    // Ends the browser session, if one was opened, with the WebDriver DELETE command; a failure
    // there is only recorded by call as a test failure.
    ~WebDriver() {
        if (!session_.empty()) (void)call("DELETE", "/session/" + session_, std::nullopt);
    }

    bool ready() const { return !base_.empty(); }

    // A headless Chromium with a profile of its own that takes the test CA's certificates.
    bool open_session(const std::filesystem::path& profile) {
        // The --user-data-dir gives the browser a profile of its own, and the disabled features
        // cut down the traffic the browser starts by itself during the test.
        bjson::array args{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile.string()};
        // acceptInsecureCerts lets the browser load HTTPS pages whose certificates it would
        // otherwise reject, such as those of the fake OAuth server.
        bjson::object always{{"browserName", "chrome"},
                             {"acceptInsecureCerts", true},
                             {"goog:chromeOptions", bjson::object{{"binary", "/usr/bin/chromium"}, {"args", std::move(args)}}}};
        auto reply = call("POST", "/session", bjson::object{{"capabilities", bjson::object{{"alwaysMatch", std::move(always)}}}});
        // A reply without a string sessionId leaves session_ empty, so the destructor sends no
        // DELETE.
        const auto* id = reply ? reply->if_contains("sessionId") : nullptr;
        if (!id || !id->is_string()) return false;
        session_ = std::string(id->get_string());
        return true;
    }
    // Navigation answers a null value, which call turns into an empty object, so has_value() alone
    // reports success.
    bool go(const std::string& url) { return call("POST", "/session/" + session_ + "/url", bjson::object{{"url", url}}).has_value(); }
    bool click(const std::string& css) {
        // Finds the first element matching the CSS selector; the W3C reply names it under the
        // standard element-reference key, and that id is what gets clicked.
        auto found = call("POST", "/session/" + session_ + "/element", bjson::object{{"using", "css selector"}, {"value", css}});
        const auto* element = found ? found->if_contains("element-6066-11e4-a52e-4f735466cecf") : nullptr;
        if (!element || !element->is_string()) return false;
        return call("POST", "/session/" + session_ + "/element/" + std::string(element->get_string()) + "/click", bjson::object{})
            .has_value();
    }

private:
    // The command's `value` object, or none on any failure.
    std::optional<bjson::object> call(const std::string& method, const std::string& path, std::optional<bjson::object> body) {
        platform::HttpRequest request;
        request.method = method;
        request.url = base_ + path;
        request.timeout = 120s;
        if (body) {
            request.headers.set("Content-Type", "application/json");
            request.body = platform::json::write_compact(*body);
        }
        // Blocks the test thread on the runtime until the reply arrives, so each WebDriver command
        // finishes before the next one is sent.
        auto response = rt_.block_on(http_.send(std::move(request)));
        // A transport error or any status other than 200 is recorded as a test failure, with the
        // reply body or the error text, and the caller gets none.
        if (!response || response->status != 200) {
            ADD_FAILURE() << method << " " << path << ": " << (response ? response->body : response.error().message);
            return std::nullopt;
        }
        auto value = platform::json::parse(response->body);
        if (!value || !value->is_object() || !value->as_object().contains("value")) return std::nullopt;
        const auto& v = value->as_object().at("value");
        // A value that is not an object, such as the null answered after a click, becomes an empty
        // object so it still counts as success.
        return v.is_object() ? v.as_object() : bjson::object{};
    }

    platform::Runtime& rt_;
    platform::HttpClient http_;
    std::unique_ptr<AgentProcess> driver_;
    std::string base_;
    std::string session_;
};

class ChromiumSignInTest : public zorv::testing::AsyncTest {
protected:
    // Skips rather than fails when the browser or its driver is not installed.
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver"))
            GTEST_SKIP() << "Chromium is not installed: scripts/setup installs the packages chromium and chromium-driver";
        (void)testing::test_ca();
        // xdg-open as the browser launcher: it records the URL the sign-in asks it to open.
        dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.file("opened").string() + "'\n");
        // Mode 0755 makes the script executable, so it is found as xdg-open on the PATH that
        // sign_in sets.
        std::filesystem::permissions(dir_.file("bin/xdg-open"), std::filesystem::perms(0755));
    }

    // `zorv_agent auth databricks` with its home under `home`; the button pressed on the page.
    std::unique_ptr<AgentProcess> sign_in(WebDriver& driver, const std::string& home, const std::string& button) {
        // Removes the previous sign-in's record, so the wait below sees only the URL this process
        // opens.
        std::filesystem::remove(dir_.file("opened"));
        // The fake launcher's folder comes first on PATH, so it is found before any other
        // xdg-open; each call gets its own home under dir_.
        const Env env{{"PATH", dir_.file("bin").string() + ":/usr/bin:/bin"},
                      {"HOME", dir_.file(home).string()},
                      {"SSL_CERT_FILE", std::getenv("SSL_CERT_FILE")},
                      {"DATABRICKS_HOST", oauth_->base_url() + "/"}};
        auto agent = std::make_unique<AgentProcess>(testing::agent_binary(), env, std::vector<std::string>{"auth", "databricks"},
                                                    zorv::testing::Stdin::DevNull);
        // The launcher writes the URL and its newline with one printf; waiting for the newline
        // keeps a half-written line from being read.
        EXPECT_TRUE(zorv::testing::eventually([&] { return read_file(dir_.file("opened")).ends_with("\n"); }, 60s));
        url_ = read_file(dir_.file("opened"));
        // Drops that newline, so url_ matches the URL the command prints on stderr.
        url_.pop_back();
        EXPECT_TRUE(driver.go(url_));
        EXPECT_TRUE(driver.click(button));
        // The agent is returned still running; the caller waits for it to exit.
        return agent;
    }

    AuthDir dir_;
    std::unique_ptr<zorv::testing::FakeOAuth> oauth_ = testing::https_oauth();
    std::string url_;
};

// One browser for both answers: starting Chromium is the slow part.
TEST_F(ChromiumSignInTest, DenyFailsTheCommandAndAllowCachesATokenForHeadlessProcesses) {
    // One WebDriver session serves both sign-ins, one after the other.
    WebDriver driver(dir_, rt_);
    ASSERT_TRUE(driver.ready());
    ASSERT_TRUE(driver.open_session(dir_.file("profile")));

    auto denied = sign_in(driver, "denied-home", "#deny");
    ASSERT_EQ(denied->wait_exit(120s), 1) << denied->stderr_text();
    EXPECT_TRUE(denied->drain().empty());
    EXPECT_EQ(denied->stderr_text(), "Opening browser for authentication. If it doesn't open, visit:\n  " + url_ +
                                         "\nError: llm auth: Databricks authorization was denied\n");
    // A denial must end the command before any token exchange is made.
    EXPECT_EQ(oauth_->count("/oidc/v1/token"), 0u);

    auto agent = sign_in(driver, "home", "#allow");
    ASSERT_EQ(agent->wait_exit(120s), 0) << agent->stderr_text();
    EXPECT_TRUE(agent->drain().empty());
    EXPECT_EQ(agent->stderr_text(),
              "Opening browser for authentication. If it doesn't open, visit:\n  " + url_ + "\n" + std::string(kAuthenticated));
    // The opened URL asks for a code for client databricks-cli with a redirect to a localhost
    // port.
    EXPECT_TRUE(url_.starts_with(oauth_->authorize_url() + "?response_type=code&client_id=databricks-cli&redirect_uri=http%3A%2F%2Flocalhost%3A"));
    EXPECT_TRUE(oauth_->problems().empty()) << oauth_->problems().front();

    // Rebuilds the cache path with the same functions the command uses; the config gets the parent
    // of state, because the resolver adds the databricks folder itself.
    const auto state = dir_.file("home") / ".config" / "zorv-agent" / "oauth" / "databricks";
    const auto config = databricks_oauth_config(oauth_->base_url() + "/", state.parent_path());
    const auto cache = state / (oauth_client_key(config) + ".json");
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_EQ(mode_of(cache), 0600u);
    EXPECT_EQ(mode_of(state), 0700u);

    // This test is another process: headless, it takes the cached token with no browser and no request.
    const auto requests = oauth_->requests().size();
    auto headless = new_oauth_session(config, std::make_shared<testing::FakeBrowser>(ex(), oauth_.get(), testing::FakeBrowser::Mode::Never), 30s);
    ASSERT_TRUE(headless);
    auto token = run(oauth_access_token(*headless, std::nullopt, AttemptIntent::Headless));
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->expose().starts_with("access-"));
    EXPECT_EQ(oauth_->requests().size(), requests);

    // Once it has expired, the cached refresh token renews it.
    platform::ManualClock later(platform::system_clock().wall_now() + 2h);
    auto expired = new_oauth_session(config, std::make_shared<testing::FakeBrowser>(ex(), oauth_.get(), testing::FakeBrowser::Mode::Never),
                                     30s, later);
    ASSERT_TRUE(expired);
    auto renewed = run(oauth_access_token(*expired, std::nullopt, AttemptIntent::Headless));
    ASSERT_TRUE(renewed) << to_string(renewed.error());
    EXPECT_NE(renewed->expose(), token->expose());
    // The last request the fake server saw has refresh_token as the value of its first form field.
    EXPECT_EQ(oauth_->requests().back().form().at(0).second, "refresh_token");
    EXPECT_TRUE(oauth_->problems().empty());
}

}  // namespace
}  // namespace zorv::agent
