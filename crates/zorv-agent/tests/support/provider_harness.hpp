// What the provider-request tests share: a provider client pointed at the fake provider, a clock
// that records every wait it is asked for and moves only when the test says, a credential source
// that answers from a script, and a driver that runs a request while moving the clock through its
// waits.
#pragma once

#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/fake_provider.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::agent::testing {

using namespace std::chrono_literals;

// A ManualClock that also records each timer it is asked for (its delay from the present).
class RecordingClock final : public platform::Clock {
public:
    time_point now() const override { return inner_.now(); }
    wall_time_point wall_now() const override { return inner_.wall_now(); }
    [[nodiscard]] platform::TimerHandle schedule(time_point when, std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            scheduled_.push_back(Timer{when, when - inner_.now()});
        }
        changed_.notify_all();
        return inner_.schedule(when, std::move(fn));
    }

    void advance(duration d) { inner_.advance(d); }
    std::size_t pending_timers() const { return inner_.pending_timers(); }
    std::optional<time_point> next_deadline() const { return inner_.next_deadline(); }
    void advance_to(time_point t) {
        if (t > now()) inner_.advance(t - now());
    }

    // The delays of every timer asked for so far that `pick` selects, in order.
    std::vector<duration> delays(const std::function<bool(duration)>& pick) const {
        std::lock_guard lock(mutex_);
        std::vector<duration> out;
        for (const auto& t : scheduled_)
            if (pick(t.delay)) out.push_back(t.delay);
        return out;
    }

    // The next timer not yet taken that `pick` selects, waiting up to `real_wait` for one.
    std::optional<time_point> take_next(const std::function<bool(duration)>& pick, std::chrono::milliseconds real_wait) {
        std::unique_lock lock(mutex_);
        std::optional<time_point> found;
        changed_.wait_for(lock, real_wait, [&] {
            for (; taken_ < scheduled_.size(); ++taken_) {
                if (pick(scheduled_[taken_].delay)) {
                    found = scheduled_[taken_++].due;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    struct Timer {
        time_point due;
        duration delay;
    };
    platform::ManualClock inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Timer> scheduled_;
    std::size_t taken_ = 0;
};

// Selects the waits between attempts (backoff and Retry-After, at most 60 s) and not the request
// limits, which in these tests are 240 s or more.
inline bool is_pause(platform::Clock::duration d) { return d <= 60s; }
inline bool is_any(platform::Clock::duration) { return true; }

// Runs `request` on the runtime and moves the clock to every timer `pick` selects until it ends.
template <class T>
T drive(platform::Runtime& rt, RecordingClock& clock, std::function<boost::asio::awaitable<T>()> request,
        const std::function<bool(platform::Clock::duration)>& pick = is_pause) {
    auto task = platform::spawn(rt.executor(), std::move(request));
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!task.finished()) {
        if (std::chrono::steady_clock::now() > give_up) {
            task.cancel();
            std::string waits;
            for (auto d : clock.delays(is_any)) waits += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
            throw std::runtime_error("request did not end; timers asked for:" + waits);
        }
        if (auto due = clock.take_next(pick, 5ms)) clock.advance_to(*due);
    }
    auto outcome = task.join_blocking();
    if (!outcome) std::rethrow_exception(outcome.error());
    return std::move(*outcome);
}

// Answers `token` and `token_after_rejection` from two scripts; an exhausted script repeats its
// last answer. Counts the calls and keeps the rejected tokens.
class ScriptedCredential final : public CredentialSource {
public:
    ScriptedCredential(std::vector<TokenResult> tokens, std::vector<TokenResult> replacements)
        : tokens_(std::move(tokens)), replacements_(std::move(replacements)) {}
    static std::shared_ptr<ScriptedCredential> fixed(std::string_view key) {
        return std::make_shared<ScriptedCredential>(std::vector<TokenResult>{secret(key)},
                                                    std::vector<TokenResult>{secret(key)});
    }
    static TokenResult secret(std::string_view text) { return platform::SecretString(text); }

    boost::asio::awaitable<TokenResult> current_token() override { co_return co_await token(); }
    boost::asio::awaitable<TokenResult> token() override {
        std::lock_guard lock(mutex_);
        co_return next(tokens_, token_calls_++);
    }
    boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString rejected) override {
        std::lock_guard lock(mutex_);
        rejected_.emplace_back(rejected.expose());
        co_return next(replacements_, replacement_calls_++);
    }

    std::vector<std::string> rejected() const {
        std::lock_guard lock(mutex_);
        return rejected_;
    }
    std::size_t replacement_calls() const {
        std::lock_guard lock(mutex_);
        return replacement_calls_;
    }

private:
    static TokenResult next(const std::vector<TokenResult>& script, std::size_t i) {
        return script.at(std::min(i, script.size() - 1));
    }
    mutable std::mutex mutex_;
    std::vector<TokenResult> tokens_;
    std::vector<TokenResult> replacements_;
    std::vector<std::string> rejected_;
    std::size_t token_calls_ = 0;
    std::size_t replacement_calls_ = 0;
};

// A provider client of `provider` over plain HTTP, with the recording clock and `credentials`.
inline std::shared_ptr<ProviderClient> client_for(Provider provider, RecordingClock& clock,
                                                  std::shared_ptr<CredentialSource> credentials,
                                                  platform::HttpClientOptions options = {}) {
    const auto defaults = provider_http_options(provider);
    options.max_redirects = defaults.max_redirects;
    auto http = platform::HttpClient::create(std::move(options));
    if (!http) throw std::runtime_error(http.error().message);
    auto client = std::make_shared<ProviderClient>(provider, std::move(*http), std::move(credentials));
    client->clock = &clock;
    return client;
}

// A capability lookup over a small manifest of made-up models, one per case the routes tell apart.
inline const Manifest& fixture_manifest() {
    namespace json = boost::json;
    static const Manifest manifest = [] {
        auto profile = [](std::string_view route, json::array efforts, std::string_view policy) {
            return json::object{{"thinking_mode", "none"},
                                {"supported_efforts", std::move(efforts)},
                                {"databricks_v2_wire_route", route},
                                {"normalization_policy", policy}};
        };
        auto record = [&](std::string_view provider, std::string_view model, std::string_view route,
                          json::array efforts, std::string_view policy) {
            json::object r = profile(route, std::move(efforts), policy);
            r["provider"] = provider;
            r["raw_model_id"] = model;
            r["registry_label"] = model;
            return r;
        };
        json::array records{
            record("databricks_v2", "claude-gw", "anthropic-messages", {"low", "medium", "high"}, "none"),
            record("databricks_v2", "gpt-gw", "openai-responses", {"low", "medium", "high", "xhigh"},
                   "openai-clamp-max-to-xhigh"),
            record("databricks_v2", "llama-gw", "mlflow-chat", {"low"}, "none"),
            record("databricks_v2", "odd-gw", "route-unknown", {"low"}, "none"),
            record("openai", "gpt-lmh", "not-applicable", {"low", "medium", "high"}, "openai-standard"),
        };
        const json::object fallback = profile("not-applicable", {"minimal", "low", "medium", "high"}, "openai-standard");
        json::object fallbacks;
        for (auto key : {"anthropic", "openai", "databricks", "databricks_v2", "openrouter", "_default"})
            fallbacks[key] = json::object{{"blank", fallback}, {"concrete_unknown", fallback}};
        const json::value doc = json::object{{"family_tokens", json::array{}},
                                             {"label_family_tokens", json::array{}},
                                             {"family_rules", json::array{}},
                                             {"databricks_v2_known_models", json::array{}},
                                             {"exact_records", std::move(records)},
                                             {"provider_fallbacks", std::move(fallbacks)}};
        auto parsed = parse_manifest(platform::json::write_compact(doc));
        if (!parsed) throw std::runtime_error("fixture manifest: " + parsed.error().message);
        return std::move(*parsed);
    }();
    return manifest;
}

inline CapabilityResolver fixture_capabilities() {
    return [](std::string_view provider, std::string_view model) { return resolve_in(fixture_manifest(), provider, model); };
}

}  // namespace zorv::agent::testing
