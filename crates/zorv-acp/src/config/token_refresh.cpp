#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>

#include <atomic>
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
    if (stop) {
        stop->send(true);
        return;
    }
    ProcessExitHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        hook(kTokenReissueExitCode, reason);
        return;
    }
    // Agents lead process groups of their own: an exit that does not unwind would leave them.
    platform::kill_live_groups();
    platform::remove_live_folders();
    std::fflush(stderr);
    std::_Exit(kTokenReissueExitCode);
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

void reset_token_exit_request() { g_token_exit_requested.store(false); }

}  // namespace zorv::acp
