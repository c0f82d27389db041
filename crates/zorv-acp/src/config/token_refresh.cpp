#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorv::acp {
namespace {

constexpr std::string_view kTokenRefreshTarget = "zorv_acp::token_refresh";

std::atomic<bool> g_token_exit_requested{false};

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
ProcessExitHook& hook_slot() {
    static ProcessExitHook hook;
    return hook;
}

std::mutex& exit_signal_mutex() {
    static std::mutex m;
    return m;
}
std::optional<platform::Watch<bool>::Sender>& exit_signal_slot() {
    static std::optional<platform::Watch<bool>::Sender> slot;
    return slot;
}

// Text that will hold a secret: reserved up front so that growing it leaves no copies behind.
std::string secret_buffer(std::size_t secret_size, std::size_t extra) {
    std::string out;
    out.reserve(secret_size * 6 + extra);  // worst case: every byte written as \u00XX
    return out;
}

}  // namespace

bool contains_token_rejection_code(std::string_view message) {
    for (auto code : kTokenRejectionCodes)
        if (message.find(code) != std::string_view::npos) return true;
    return false;
}

BotCredentials bot_credentials(const BotIdentity& identity) {
    if (const auto* token = std::get_if<TokenIdentity>(&identity))
        return {TokenCellPair{token->cell, token->generation},
                core::SigningIdentity::token(platform::nostr::PublicKey::from_bytes(token->principal_id))};
    return {std::nullopt, core::SigningIdentity::key(std::get<KeyIdentity>(identity).keys)};
}

BotTokenSnapshot current_bot_token(const TokenCellPair& cell) { return cell.cell->snapshot(); }

std::int64_t current_token_expiry(const TokenCellPair& cell) { return current_bot_token(cell).expires_at; }

std::optional<std::uint64_t> store_refreshed_token(const TokenCellPair& cell, std::uint64_t expected,
                                                   platform::SecretString token, std::int64_t expires_at) {
    if (!cell.cell->replace(*cell.generation, expected, std::move(token), expires_at)) return std::nullopt;
    return expected + 1;
}

platform::SecretString bearer_header(const TokenCellPair& cell) {
    const auto current = current_bot_token(cell);
    std::string text = secret_buffer(current.token.size(), 8);
    text += "Bearer ";
    text += current.token.expose();
    return platform::SecretString(std::move(text));
}

platform::SecretString token_auth_message(const TokenCellPair& cell) {
    const auto current = current_bot_token(cell);
    std::string text = secret_buffer(current.token.size(), 32);
    text += R"(["AUTH",{"token":)";
    platform::json::write_string(current.token.expose(), text);
    text += "}]";
    return platform::SecretString(std::move(text));
}

namespace {

// The final end of the process for a reissue, or the test hook in its place.
void end_for_reissue(const std::string& reason) {
    ProcessExitHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        hook(kTokenReissueExitCode, reason);
        return;
    }
    // Agents lead process groups of their own: an exit that does not unwind would leave them. Log
    // records are flushed as they are written; the standard streams are flushed here.
    platform::kill_live_groups();
    platform::remove_live_folders();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kTokenReissueExitCode);
}

// The watchdog's state lives for the whole process (never destroyed, so a watchdog still sleeping
// at exit waits on something valid). Forgetting a report (tests only) moves the epoch on, which
// wakes and disarms every watchdog of the earlier one.
struct Watchdogs {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t epoch = 0;
    std::chrono::steady_clock::duration delay = kTokenExitWatchdogDelay;
};
Watchdogs& watchdogs() {
    static auto* w = new Watchdogs;
    return *w;
}

void start_watchdog(std::string reason) {
    auto& w = watchdogs();
    std::uint64_t epoch;
    std::chrono::steady_clock::duration delay;
    {
        std::lock_guard lock(w.mutex);
        epoch = w.epoch;
        delay = w.delay;
    }
    try {
        std::thread([epoch, delay, reason = std::move(reason)] {
            auto& w = watchdogs();
            {
                std::unique_lock lock(w.mutex);
                if (w.wake.wait_for(lock, delay, [&] { return w.epoch != epoch; })) return;
            }
            end_for_reissue(reason);
        }).detach();
    } catch (const std::system_error& e) {
        // The orderly stop still ends the process with 78; only its bound is lost.
        ZORV_WARN(kTokenRefreshTarget, std::string("could not start the token exit watchdog: ") + e.what());
    }
}

}  // namespace

void exit_for_token_reissue(std::string_view reason) {
    if (g_token_exit_requested.exchange(true)) return;
    ZORV_ERROR(kTokenRefreshTarget,
               "bot token is no longer usable (" + std::string(reason) + "); exiting for Desktop to reissue it",
               {"exit_code", static_cast<std::int32_t>(kTokenReissueExitCode)});
    std::optional<platform::Watch<bool>::Sender> stop;
    {
        std::lock_guard lock(exit_signal_mutex());
        stop = exit_signal_slot();
    }
    if (!stop) {
        end_for_reissue(std::string(reason));
        return;
    }
    stop->send(true);
    start_watchdog(std::string(reason));
}

void register_exit_handle(platform::Watch<bool>::Sender sender) {
    std::lock_guard lock(exit_signal_mutex());
    if (!exit_signal_slot()) exit_signal_slot().emplace(std::move(sender));
}

void reset_exit_signal_slot() {
    std::lock_guard lock(exit_signal_mutex());
    exit_signal_slot().reset();
}

bool token_exit_requested() { return g_token_exit_requested.load(); }

ProcessExitHook set_process_exit_hook(ProcessExitHook hook) {
    std::lock_guard lock(hook_mutex());
    std::swap(hook, hook_slot());
    return hook;
}

void reset_token_exit_request() {
    auto& w = watchdogs();
    {
        std::lock_guard lock(w.mutex);
        ++w.epoch;
    }
    w.wake.notify_all();
    g_token_exit_requested.store(false);
}

std::chrono::steady_clock::duration set_token_exit_watchdog_delay(std::chrono::steady_clock::duration delay) {
    auto& w = watchdogs();
    std::lock_guard lock(w.mutex);
    std::swap(delay, w.delay);
    return delay;
}

}  // namespace zorv::acp
