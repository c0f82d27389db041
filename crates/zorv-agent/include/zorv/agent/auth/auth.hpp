// Provider sign-in by OAuth: the client settings, the shared state that several zorv_agent
// processes coordinate through (lock, attempt and cool-down files, the owner-only token cache), the
// session, discovery, the browser sign-in with PKCE and the token acquisition under the
// cross-process leader lock, with the process-wide registry of sign-ins in flight.
#pragma once

#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::platform {
struct HttpServerRequest;
}

namespace zorv::agent {

using platform::SecretString;

// ---------------------------------------------------------------------------------------------
// Text helpers

// At most 200 characters, each control character (U+0000–U+001F, U+007F–U+009F) a space.
std::string sanitize_callback_error(std::string_view text);
// The words of `text` between runs of White_Space.
std::vector<std::string> split_scope_words(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The cached token's expiry test and the registry of sign-ins in flight

// A cached provider token as far as its expiry goes.
struct CachedToken {
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch
};

// True when the token expires within the next 60 seconds or has expired, `unix_now` being the
// caller's clock's wall time in whole seconds since the Unix epoch (`platform::unix_seconds`);
// a time before the epoch counts as 0.
bool token_expiring_soon(const CachedToken& token, std::int64_t unix_now);

struct LoginFlight;

// One map for the whole process; the mutex is held only to look an entry up, enter or remove it.
struct LoginFlightRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<LoginFlight>> flights;
};
LoginFlightRegistry& login_flight_registry();

// Removes `key` only when its entry is this very attempt.
void unregister_login_flight(const std::string& key, const std::shared_ptr<LoginFlight>& flight);

// ---------------------------------------------------------------------------------------------
// Client settings, failure codes, intents, tokens

struct OAuthClientConfig {
    std::string discovery_url;
    std::string client_id;
    std::vector<std::string> scopes;
    std::string cache_name;
    // Replaces the default OAuth folder: the state directory is this folder joined with the cache name.
    std::optional<std::filesystem::path> cache_dir;
};

// The settings of a Databricks workspace: the host without its trailing "/" characters, then
// "/oidc/.well-known/oauth-authorization-server"; client "databricks-cli"; scopes "all-apis" and
// "offline_access"; cache name "databricks".
OAuthClientConfig databricks_oauth_config(std::string_view host, std::optional<std::filesystem::path> cache_dir);

// Why an acquisition failed; the records store the texts of `to_string`.
enum class FailureCode : std::uint8_t {
    NoCredential,
    Denied,
    TimedOut,
    BrowserOpenFailed,
    NetworkUnavailable,
    RefreshRejected,
    ExchangeFailed,
    LockTimeout,
};
std::string_view to_string(FailureCode code);
// Only the six codes worth replaying to another process read back; every other text is none.
std::optional<FailureCode> parse_failure_code(std::string_view text);
// The user-facing text of a code.
std::string_view failure_text(FailureCode code);
// The error the provider reports: `Llm` for network_unavailable and lock_timeout, `LlmAuth` else.
AgentError failure_error(FailureCode code);

enum class AttemptIntent : std::uint8_t { Auto, UserInitiated, Headless };
std::string_view to_string(AttemptIntent intent);

// A token as read from a token endpoint and as kept in memory.
struct TokenReply {
    SecretString access_token;
    std::optional<SecretString> refresh_token;
    std::optional<std::uint64_t> expires_at;  // Unix seconds; none: never expires by time
};

// Reads a token endpoint's JSON answer; `previous` is the refresh token to keep when the answer
// carries none; `unix_now` dates the expiry.
std::expected<TokenReply, AgentError> parse_token_reply(const platform::json::value& reply,
                                                        const std::optional<SecretString>& previous,
                                                        std::int64_t unix_now);

// Lower-case hex SHA-256 of the token's bytes; none for none.
std::optional<std::string> token_digest(const std::optional<SecretString>& token);

// ---------------------------------------------------------------------------------------------
// Shared state on disk

// SHA-256 of "<discovery URL>|<client id>|<scopes joined by ','>", 64 lower-case hex digits.
std::string oauth_client_key(const OAuthClientConfig& config);
// <state directory>/<client key>.json; creates the directory chain (new folders 0700) and applies
// refuse_token_disk_cache. Errors: "oauth cache: home directory not found",
// "oauth cache dir {directory}: {error}".
std::expected<std::filesystem::path, AgentError> resolve_token_cache_path(const OAuthClientConfig& config);
// The whole path, a dot and the suffix ("a.json" + "lock" gives "a.json.lock").
std::filesystem::path side_file_path(const std::filesystem::path& path, std::string_view suffix);

struct AttemptRecord {
    std::uint64_t generation = 0;
    std::string intent;
    std::string result;  // "ok" or a failure code's text
    std::optional<std::string> rejected_digest;
    friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};
std::optional<AttemptRecord> read_attempt_record(const std::filesystem::path& path);
// Best effort: the next generation, compact, keys in order.
void write_attempt_record(const std::filesystem::path& path, AttemptIntent intent, std::string_view result,
                          const std::optional<SecretString>& rejected);

struct CooldownRecord {
    std::string code;
    std::uint64_t until = 0;
};
// The code of a cool-down still in force at `unix_now`; an expired record is deleted.
std::optional<FailureCode> read_active_cooldown(const std::filesystem::path& path, std::int64_t unix_now);
// Best effort: a 300-second cool-down from `unix_now`.
void write_cooldown_record(const std::filesystem::path& path, FailureCode code, std::int64_t unix_now);

// A complete temporary file (created 0600 before any byte is written) moved over `path`.
platform::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// Creates the missing folders of `dir`, each 0700; existing ones keep their permissions.
platform::Result<void> create_private_directories(const std::filesystem::path& dir);

// An exclusive whole-file lock; released (unlocked, then closed) when dropped.
class HeldLock {
public:
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(HeldLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    HeldLock& operator=(HeldLock&& o) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

private:
    int fd_ = -1;
};

// Tries the lock without waiting every 100 ms (asynchronous pauses on `clock`) until `deadline`.
// The lock is held per open file, so two handles in one process exclude each other. Every failure
// (held past the deadline, a folder or file that cannot be made, another lock error) is
// lock_timeout, the last two at once.
boost::asio::awaitable<std::expected<HeldLock, FailureCode>> acquire_lock_file(std::filesystem::path path,
                                                                               platform::Clock::time_point deadline,
                                                                               platform::Clock& clock);

// Deletes a token cache file that may not stay: not a regular file, not ours, open to group or
// others, or over 64 KiB. A valid cache stays; its content is read only by a leader holding the lock.
void refuse_token_disk_cache(const std::filesystem::path& path);
// The cache's token, when the file is a regular file of ours, private, at most 64 KiB and exactly
// {"access_token","refresh_token","expires_at"}; any other file is deleted.
std::optional<TokenReply> load_token_cache(const std::filesystem::path& path);
// Best effort, compact JSON through write_file_atomically.
void store_token_cache(const std::filesystem::path& path, const TokenReply& token);

// ---------------------------------------------------------------------------------------------
// The session

// Opens the authorization page for the user.
class InteractionHandler {
public:
    virtual ~InteractionHandler() = default;
    virtual std::expected<void, std::string> open_browser(const std::string& url) = 0;
};

// Writes the notice with the URL to standard error, then starts `xdg-open <url>` without waiting;
// a launch that fails is ignored.
class DefaultInteractionHandler final : public InteractionHandler {
public:
    std::expected<void, std::string> open_browser(const std::string& url) override;
};

// An asynchronous mutex for the session's token; it may be held across waits.
class TokenStateMutex {
public:
    class Guard {
    public:
        explicit Guard(TokenStateMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        TokenStateMutex* m_;
    };
    TokenStateMutex();
    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    // One free place: holding the mutex is having sent the token.
    platform::Channel<std::monostate>::Sender tx_;
    platform::Channel<std::monostate>::Receiver rx_;
};

// One OAuth client: made once, shared by the credential source and the acquisitions running for
// it. Nothing changes after construction but `token`, guarded by `state_mutex`.
struct OAuthSession {
    OAuthClientConfig config;
    std::filesystem::path token_cache_path;
    // The origin discovered endpoints must have; none: discovery checks nothing.
    std::optional<std::string> workspace_origin;
    mutable platform::HttpClient http;  // shareable; sending does not change the session
    std::chrono::milliseconds timeout{30000};  // every whole request, sending to the body's end
    std::shared_ptr<InteractionHandler> interaction;
    // Wall time of expiries and records, monotonic time of the lock wait and the sign-in budget.
    platform::Clock* clock = &platform::system_clock();

    TokenStateMutex state_mutex;
    std::optional<TokenReply> token;  // state_mutex

    OAuthSession(OAuthClientConfig c, std::filesystem::path cache, platform::HttpClient h)
        : config(std::move(c)), token_cache_path(std::move(cache)), http(std::move(h)) {}
    OAuthSession(const OAuthSession&) = delete;
    OAuthSession& operator=(const OAuthSession&) = delete;
    std::int64_t unix_now() const { return platform::unix_seconds(*clock); }
};

// The endpoint policy is on: the workspace origin is the discovery URL's origin (an https URL's,
// else one that no endpoint matches). Errors: "oauth http client construction failed" and those of
// resolve_token_cache_path.
std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session(
    OAuthClientConfig config, std::shared_ptr<InteractionHandler> handler, std::chrono::milliseconds timeout,
    platform::Clock& clock = platform::system_clock());
// The same without a workspace origin: discovery applies no endpoint policy.
std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session_without_origin(
    OAuthClientConfig config, std::shared_ptr<InteractionHandler> handler, std::chrono::milliseconds timeout,
    platform::Clock& clock = platform::system_clock());
// DefaultInteractionHandler and 30 seconds.
std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session_default(OAuthClientConfig config);

// Fails with "Databricks OAuth endpoint outside workspace policy" unless `endpoint` is a plain
// https URL of the workspace's origin.
std::expected<void, AgentError> check_endpoint_policy(std::string_view workspace_origin, std::string_view endpoint);

// ---------------------------------------------------------------------------------------------
// Discovery and browser sign-in

struct Endpoints {
    std::string authorization_endpoint;
    std::string token_endpoint;
};

// The endpoints in `slot`, or fetched from the discovery URL (and checked against the workspace
// origin) into it. Every failure is network_unavailable and leaves the slot empty.
boost::asio::awaitable<std::expected<const Endpoints*, FailureCode>> oauth_discover(const OAuthSession& session,
                                                                                   std::optional<Endpoints>& slot);

struct PkcePair {
    SecretString verifier;  // 64 characters
    std::string challenge;  // 43 characters: S256 of the verifier
};
platform::Result<PkcePair> make_pkce_pair();

inline constexpr std::string_view kSignedInPage = "<h2>Zorv: signed in</h2><p>You can close this window.</p>";
inline constexpr std::string_view kSignInFailedPage =
    "<h2>Zorv auth failed</h2><p>You can close this window and try again.</p>";

using QueryParams = std::map<std::string, std::string>;

// The callback's outcome (the code, or none for an error) and the page to show.
struct CallbackOutcome {
    std::optional<SecretString> code;
    std::string_view page;
};
CallbackOutcome callback_outcome(const QueryParams& params, std::string_view expected_state);

// What the callback route shares with the waiting sign-in: the first outcome goes to it, later
// requests only get their page.
struct CallbackState {
    std::string expected_state;
    std::mutex mutex;
    std::optional<platform::OneShot<std::optional<SecretString>>::Sender> slot;  // mutex
};
std::string_view handle_oauth_callback(CallbackState& state, const QueryParams& params);
// The redirect's reply: for GET or HEAD of "/", the page of the callback's outcome (the query read
// form-urlencoded, a repeated name keeping its last value); 404 for another route, 400 for a
// malformed escape.
platform::HttpResponse answer_oauth_callback(CallbackState& state, const platform::HttpServerRequest& request);

// <endpoint>?response_type=code&client_id=…&redirect_uri=…&scope=…&state=…&code_challenge=…&
// code_challenge_method=S256, values percent-encoded; "&" instead of "?" when the endpoint has a
// query already, and its fragment dropped first.
std::string build_authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, const std::vector<std::string>& scopes,
                                    std::string_view state, std::string_view challenge);

// The authorization-code grant with PKCE through a loopback redirect on 127.0.0.1.
boost::asio::awaitable<std::expected<TokenReply, FailureCode>> browser_sign_in(const OAuthSession& session,
                                                                              const Endpoints& endpoints);

// ---------------------------------------------------------------------------------------------
// Token acquisition

using AcquisitionOutcome = std::variant<TokenReply, FailureCode>;

// One sign-in in flight in this process: its outcome (none yet) and the digest of its leader's
// rejected token, published once.
struct FlightResult {
    AcquisitionOutcome outcome;
    std::optional<std::string> digest;
};
struct LoginFlight {
    platform::Watch<std::optional<FlightResult>>::Sender published =
        platform::Watch<std::optional<FlightResult>>::make(std::nullopt).first;
    std::atomic<std::size_t> followers{0};  // tasks that joined it, for diagnostics and tests
};

// The leader's hold on its flight: dropped unfinished (the leader was cancelled), it leaves the
// registry and publishes network_unavailable.
class FlightRegistration {
public:
    FlightRegistration(std::string key, std::shared_ptr<LoginFlight> flight)
        : key_(std::move(key)), flight_(std::move(flight)) {}
    FlightRegistration(const FlightRegistration&) = delete;
    FlightRegistration& operator=(const FlightRegistration&) = delete;
    ~FlightRegistration();

private:
    friend std::expected<SecretString, FailureCode> finish_login_flight(FlightRegistration&, AcquisitionOutcome,
                                                                         std::optional<std::string>);
    std::string key_;
    std::shared_ptr<LoginFlight> flight_;
    bool finished_ = false;
};
std::expected<SecretString, FailureCode> finish_login_flight(FlightRegistration& registration,
                                                             AcquisitionOutcome outcome,
                                                             std::optional<std::string> digest);

// The following four are called with the session's state_mutex held.
// The usable token's access token; none also applies refuse_token_disk_cache.
std::optional<SecretString> cached_access_token(const OAuthSession& session,
                                                const std::optional<SecretString>& rejected);
// Sets the held token's expiry to 0 when it is the rejected one (true then), and applies
// refuse_token_disk_cache.
bool forget_rejected_token(OAuthSession& session, const std::optional<SecretString>& rejected);
// Keeps `fresh` (and deletes the cool-down) unless it is the rejected token.
std::expected<TokenReply, FailureCode> adopt_token(OAuthSession& session, TokenReply fresh, AttemptIntent intent,
                                                   const std::optional<SecretString>& rejected);

// The held token when usable, else the outcome of this process's flight for the session and
// intent, which one task leads through acquire_leader_snapshot.
boost::asio::awaitable<std::expected<SecretString, FailureCode>> oauth_access_token(
    std::shared_ptr<OAuthSession> session, std::optional<SecretString> rejected, AttemptIntent intent);

// Under the lock file: a reused recorded failure, the held or cached token, a refresh, or (unless
// headless) the browser sign-in; records the outcome for the other processes.
boost::asio::awaitable<std::expected<TokenReply, FailureCode>> acquire_leader_snapshot(
    OAuthSession& session, std::optional<SecretString> rejected, AttemptIntent intent);

}  // namespace zorv::agent
