// The ChatGPT plan credential store and the renewal of its access token.
#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/auth_http.hpp>
#include <zorv/agent/auth/chatgpt.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/json_reader.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "auth/auth_files.hpp"

namespace zorv::agent {

namespace fs = std::filesystem;

namespace {

// Credentials files larger than 262144 bytes (256 KiB) are not read.
constexpr std::uintmax_t kCredentialsCap = 262144;
// An access token counts as expired 300 seconds before its `expires_at`.
constexpr std::uint64_t kFreshnessMargin = 300;
// This lifetime of 3600 seconds applies when the renewal reply has no usable non-negative integer
// `expires_in`.
constexpr std::uint64_t kDefaultLifetime = 3600;
// This bounds how long a renewal waits for the lock file held by another process.
constexpr std::chrono::seconds kRenewalLockWait{60};
constexpr std::chrono::seconds kRenewalRequestLimit{30};

// The "auth" errors built from plan_auth call for signing in again, while plan_llm errors report
// failures in reaching or answering the renewal.
AgentError plan_auth(std::string_view message) { return AgentError::llm_auth("ChatGPT plan: " + std::string(message)); }
AgentError plan_llm(std::string_view message) { return AgentError::llm("ChatGPT plan: " + std::string(message)); }

AgentError sign_in_needed() { return plan_auth("sign in with ChatGPT in Settings \u203a Models \u203a Providers"); }
AgentError use_not_allowed() { return plan_auth("ChatGPT plan use was not allowed; sign in again and allow it"); }

// A negative clock reading is clamped to 0, so the unsigned arithmetic below never wraps.
std::uint64_t plan_now(std::int64_t unix_now) { return unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now); }

// A refresh token that is absent and one that is empty both count as none.
bool has_refresh_token(const Credentials& c) { return c.refresh_token && !c.refresh_token->empty(); }

bool has_required_scope(const Credentials& c) {
    for (const auto& s : c.scopes)
        if (s == kChatGptRequiredScope) return true;
    return false;
}

// For example, with now = 1000, an `expires_at` of 1300 is not usable (1300 <= 1300), while 1301
// is. A token equal to `rejected`, one the server refused, forces renewal even before it expires.
bool plan_token_usable(const Credentials& c, const std::optional<SecretString>& rejected, std::int64_t unix_now) {
    if (!c.access_token || c.access_token->empty()) return false;
    if (c.expires_at <= plan_now(unix_now) + kFreshnessMargin) return false;
    return !(rejected && *c.access_token == *rejected);
}

// The text is moved into the secret, leaving the plain string in a moved-from state.
std::optional<SecretString> secret_of(std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return SecretString(std::move(*text));
}

// An absent secret is written as JSON null, which `load_credentials` reads back as absent.
void write_optional(std::string& out, const std::optional<SecretString>& value) {
    if (value) platform::json::write_string(value->expose(), out);
    else out += "null";
}

}  // namespace

std::expected<std::shared_ptr<ChatGptCredentialStore>, AgentError> open_chatgpt_credential_store(
    std::optional<fs::path> base, ChatGptServices services, platform::Clock& clock) {
    // The base directory is chosen in this order: the argument, then ZORV_AGENT_CONFIG_DIR, then
    // the home directory's ".config". The store then lives under base/zorv-agent/chatgpt.
    if (!base) {
        if (const char* configured = std::getenv("ZORV_AGENT_CONFIG_DIR")) base = fs::path(configured);
        else if (auto home = detail::home_directory()) base = *home / ".config";
        else return std::unexpected(plan_auth("cannot locate the home directory"));
    }
    platform::HttpClientOptions options;
    // Both timeouts are 30 seconds, matching the limit that `refresh_chatgpt` passes to each
    // exchange.
    options.request_timeout = kRenewalRequestLimit;
    options.read_timeout = kRenewalRequestLimit;
    auto http = platform::HttpClient::create(options);
    if (!http) return std::unexpected(plan_auth("HTTP setup failed"));
    return std::make_shared<ChatGptCredentialStore>(*base / "zorv-agent" / "chatgpt", std::move(services),
                                                    std::move(*http), clock);
}

std::optional<Credentials> load_credentials(const ChatGptCredentialStore& store) {
    auto text = detail::read_small_file(store.credentials_path(), kCredentialsCap);
    // A missing file, an unreadable file or an oversized file reads as no credentials.
    if (!text) return std::nullopt;
    auto value = platform::json::parse(*text);
    // The raw text holds the tokens, so it is wiped as soon as it has been parsed.
    platform::wipe(*text);
    if (!value) return std::nullopt;
    Credentials c;
    std::optional<std::string> id_token, access_token, refresh_token;
    const platform::json::Cursor root(*value);
    const platform::json::RecordShape shape{"struct Credentials"};
    auto read = platform::json::read_record(root, shape, platform::json::required_field("client_id", c.client_id),
                                  platform::json::required_field("subject", c.subject), platform::json::optional_field("email", c.email),
                                  platform::json::optional_field("id_token", id_token),
                                  platform::json::optional_field("access_token", access_token),
                                  platform::json::optional_field("refresh_token", refresh_token),
                                  platform::json::optional_field("expires_at", c.expires_at),
                                  platform::json::optional_field("scopes", c.scopes));
    // The tokens are moved into secrets before the read result is checked, so the plain strings
    // are emptied whether or not the record was valid.
    c.id_token = secret_of(id_token);
    c.access_token = secret_of(access_token);
    c.refresh_token = secret_of(refresh_token);
    // A missing required field, or a field of the wrong shape, rejects the whole file.
    if (!read) return std::nullopt;
    return c;
}

std::expected<void, AgentError> save_credentials(const ChatGptCredentialStore& store, const Credentials& c) {
    // Written by hand: the keys in their fixed order, and every copy of the tokens wiped after.
    std::string text = "{\n  \"client_id\": ";
    platform::json::write_string(c.client_id, text);
    text += ",\n  \"subject\": ";
    platform::json::write_string(c.subject, text);
    text += ",\n  \"email\": ";
    if (c.email) platform::json::write_string(*c.email, text);
    else text += "null";
    text += ",\n  \"id_token\": ";
    write_optional(text, c.id_token);
    text += ",\n  \"access_token\": ";
    write_optional(text, c.access_token);
    text += ",\n  \"refresh_token\": ";
    write_optional(text, c.refresh_token);
    // `expires_at` is written as a bare integer, in Unix seconds.
    text += ",\n  \"expires_at\": " + std::to_string(c.expires_at) + ",\n  \"scopes\": ";
    if (c.scopes.empty()) {
        text += "[]";
    } else {
        text += "[";
        for (std::size_t i = 0; i < c.scopes.size(); ++i) {
            text += i == 0 ? "\n    " : ",\n    ";
            platform::json::write_string(c.scopes[i], text);
        }
        text += "\n  ]";
    }
    text += "\n}";
    // The plain text holding the tokens is wiped whether or not the write succeeded.
    auto written = write_file_atomically(store.credentials_path(), text);
    platform::wipe(text);
    if (!written) return std::unexpected(plan_auth("could not save the sign-in"));
    return {};
}

std::expected<void, AgentError> clear_credentials(const ChatGptCredentialStore& store) {
    // A file that is already absent (ENOENT), or a path through a non-directory (ENOTDIR), counts
    // as cleared.
    if (::unlink(store.credentials_path().c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(plan_auth("could not clear the sign-in"));
}

std::expected<void, AgentError> apply_token_reply(Credentials& c, const platform::json::value& reply, const SecretString& sent,
                                                  std::int64_t unix_now) {
    const auto* object = reply.if_object();
    // Only string members that are present and non-empty count. An empty token is treated as
    // missing.
    const auto text_member = [&](std::string_view name) -> const platform::json::string* {
        const platform::json::value* v = object ? object->if_contains(name) : nullptr;
        return v && v->is_string() && !v->get_string().empty() ? &v->get_string() : nullptr;
    };
    const auto* access = text_member("access_token");
    // `object` may be null when the reply is not a JSON object. In that case `text_member` yields
    // null and this returns, so the dereferences of `object` below only run on an object.
    if (!access) return std::unexpected(plan_auth("OpenAI returned no access token"));
    const auto* refresh = text_member("refresh_token");
    // A reply may leave out the refresh token only when a non-empty one was sent. The sent token
    // is then kept.
    if (!refresh && sent.empty()) return std::unexpected(plan_auth("OpenAI returned no refresh token"));
    std::uint64_t lifetime = kDefaultLifetime;
    if (const platform::json::value* v = object->if_contains("expires_in")) {
        if (v->is_uint64()) lifetime = v->get_uint64();
        else if (v->is_int64() && v->get_int64() >= 0) lifetime = static_cast<std::uint64_t>(v->get_int64());
    }
    // The scopes are replaced only when the reply carries a `scope` string. Otherwise the stored
    // scopes stay as they were.
    if (const platform::json::value* v = object->if_contains("scope"); v && v->is_string()) c.scopes = split_scope_words(v->get_string());
    // The ID token is replaced only when the reply carries a new one.
    if (const auto* id = text_member("id_token")) c.id_token = SecretString(std::string_view(*id));
    c.access_token = SecretString(std::string_view(*access));
    c.refresh_token = refresh ? SecretString(std::string_view(*refresh)) : sent;
    const std::uint64_t now = plan_now(unix_now);
    // The addition saturates. For example, now = 1000 with lifetime 3600 gives 4600, while a
    // lifetime within 1000 of the maximum gives the maximum.
    c.expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                             : now + lifetime;
    return {};
}

namespace {

// The file is read on every use of the plan (another process may have renewed it), and written and
// removed at renewals: on the blocking pool, not on the threads that answer requests.
boost::asio::awaitable<std::optional<Credentials>> load_credentials_off_workers(
    std::shared_ptr<const ChatGptCredentialStore> store) {
    // The lambda keeps a reference to the store, so the store outlives the blocking job.
    auto load = [store] { return load_credentials(*store); };
    co_return co_await platform::spawn_blocking(std::move(load));
}

boost::asio::awaitable<std::expected<void, AgentError>> save_credentials_off_workers(
    std::shared_ptr<const ChatGptCredentialStore> store, Credentials c) {
    // The credentials are moved into the job, which saves its own copy.
    auto save = [store, c = std::move(c)] { return save_credentials(*store, c); };
    co_return co_await platform::spawn_blocking(std::move(save));
}

boost::asio::awaitable<std::expected<void, AgentError>> clear_credentials_off_workers(
    std::shared_ptr<const ChatGptCredentialStore> store) {
    auto clear = [store] { return clear_credentials(*store); };
    co_return co_await platform::spawn_blocking(std::move(clear));
}

}  // namespace

boost::asio::awaitable<std::expected<SecretString, AgentError>> refresh_chatgpt(
    std::shared_ptr<const ChatGptCredentialStore> store, std::optional<SecretString> rejected) {
    auto& clock = store->clock();
    // The first read takes no lock, so a usable token is returned without waiting on another
    // process or calling the network.
    auto stored = co_await load_credentials_off_workers(store);
    // A missing or unreadable file, or one with no refresh token, asks the user to sign in.
    if (!stored || !has_refresh_token(*stored)) co_return std::unexpected(sign_in_needed());
    if (!has_required_scope(*stored)) co_return std::unexpected(use_not_allowed());
    if (plan_token_usable(*stored, rejected, platform::unix_seconds(clock))) co_return *stored->access_token;

    // The wait for the lock is bounded at 60 seconds after the current time.
    auto lock = co_await acquire_lock_file(store->lock_path(), clock.now() + kRenewalLockWait, clock);
    if (!lock) co_return std::unexpected(plan_auth("timed out waiting to renew the sign-in"));
    // Another process may have renewed while this one waited: its token is taken, and its refresh
    // token, which may have replaced the one read before, is the one sent.
    auto current = co_await load_credentials_off_workers(store);
    if (!current) co_return std::unexpected(sign_in_needed());
    if (plan_token_usable(*current, rejected, platform::unix_seconds(clock))) co_return *current->access_token;
    if (!has_refresh_token(*current)) co_return std::unexpected(sign_in_needed());
    if (!has_required_scope(*current)) co_return std::unexpected(use_not_allowed());

    // This copy of the sent refresh token is kept, because `apply_token_reply` falls back to it
    // when the reply omits one.
    const SecretString sent = *current->refresh_token;
    auto request = form_post(store->sign_in_url() + "/api/accounts/oauth/token",
                             form_body({{"grant_type", "refresh_token"},
                                        {"client_id", current->client_id},
                                        {"refresh_token", sent.expose()},
                                        {"resource", store->api_resource_url()}}));
    auto reply = co_await exchange_sign_in(store->http(), std::move(request), kRenewalRequestLimit);
    if (!reply) co_return std::unexpected(plan_llm("could not reach OpenAI to renew the sign-in"));
    // A reply without a body becomes JSON null. A 2xx reply then fails in `apply_token_reply` with
    // "no access token".
    const platform::json::value body = reply->body ? *reply->body : platform::json::value(nullptr);
    if (reply->status >= 200 && reply->status <= 299) {
        if (auto applied = apply_token_reply(*current, body, sent, platform::unix_seconds(clock)); !applied)
            co_return std::unexpected(applied.error());
        // The renewed tokens are saved before they are returned. A failed save fails the call,
        // even though the server has already issued the new tokens.
        auto saved = co_await save_credentials_off_workers(store, *current);
        if (!saved) co_return std::unexpected(saved.error());
        co_return *current->access_token;
    }
    static constexpr std::string_view kEndingCodes[] = {"invalid_grant",         "token_expired",
                                                        "invalid_client",        "refresh_token_reused",
                                                        "invalid_refresh_token", "refresh_token_expired",
                                                        "refresh_token_invalidated"};
    // Only a 4xx reply whose error code is in the list above clears the stored sign-in. For
    // example, 400 with invalid_grant clears it. Other 4xx codes, and all 5xx replies, keep the
    // file and fall through to the message with the status.
    if (reply->status >= 400 && reply->status <= 499) {
        if (const auto code = reply_error_code(reply->body)) {
            for (const auto ending : kEndingCodes) {
                if (*code != ending) continue;
                auto cleared = co_await clear_credentials_off_workers(store);
                if (!cleared) co_return std::unexpected(cleared.error());
                co_return std::unexpected(plan_auth("the ChatGPT sign-in expired or was disconnected; sign in again"));
            }
        }
    }
    co_return std::unexpected(plan_llm("renewing the sign-in failed (HTTP " + std::to_string(reply->status) + ")"));
}

}  // namespace zorv::agent
