// Token acquisition: the held token, the login flights of this process, and the leader's
// acquisition under the cross-process lock file (recorded failures, refresh, browser sign-in).
#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/auth_http.hpp>

#include <zorv/platform/async.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

namespace {

using detail::Level;
using detail::log_record;

// Log target for the refresh and acquisition records; the snapshot trace uses its own target
// below.
constexpr std::string_view kAcquireTarget = "zorv_agent::auth";
constexpr std::string_view kSnapshotTarget = "zorv_agent::auth::acquire_leader_snapshot";
// The lock-file wait runs from before the lock is taken; the sign-in budget starts only once the
// lock is held.
constexpr std::chrono::seconds kLockWait{165};
constexpr std::chrono::seconds kSignInBudget{150};

// Usable means present, not about to expire, and not the token a caller just reported as rejected.
bool usable_token(const std::optional<TokenReply>& token, const std::optional<SecretString>& rejected,
                  std::int64_t unix_now) {
    if (!token) return false;
    const CachedToken expiry{token->expires_at};
    if (token_expiring_soon(expiry, unix_now)) return false;
    return !(rejected && token->access_token == *rejected);
}

// Callers sharing a token cache and intent share one flight; the same cache with a different
// intent starts its own.
std::string flight_key(const OAuthSession& session, AttemptIntent intent) {
    return side_file_path(session.token_cache_path, "lock").string() + "\n" + std::string(to_string(intent));
}

AcquisitionOutcome outcome_of(std::expected<TokenReply, FailureCode> result) {
    if (result) return std::move(*result);
    return result.error();
}

std::expected<SecretString, FailureCode> access_token_of(std::expected<TokenReply, FailureCode> result) {
    if (result) return std::move(result->access_token);
    return std::unexpected(result.error());
}

// What a refresh exchange came to.
struct RefreshTransient {};
struct RefreshRejected {};
using RefreshOutcome = std::variant<TokenReply, RefreshTransient, RefreshRejected>;

// A 2xx reply with a parsable token yields the token; a 4xx reply carrying invalid_grant is a
// rejection; everything else, such as a transport failure, an undecodable body, a 5xx, or a 401
// without invalid_grant, is transient.
RefreshOutcome classify_refresh(const std::optional<SignInReply>& reply, const SecretString& sent, std::int64_t unix_now) {
    if (!reply) {
        log_record(Level::Warn, kAcquireTarget, "oauth refresh transport failure");
        return RefreshTransient{};
    }
    if (reply->status >= 200 && reply->status <= 299) {
        if (!reply->body) {
            log_record(Level::Warn, kAcquireTarget, "oauth refresh response decode failure");
            return RefreshTransient{};
        }
        const std::optional<SecretString> previous(sent);
        auto token = parse_token_reply(*reply->body, previous, unix_now);
        if (!token) {
            log_record(Level::Warn, kAcquireTarget, "oauth refresh response missing access_token",
                       {{"error", token.error().message}});
            return RefreshTransient{};
        }
        return std::move(*token);
    }
    if (reply->status >= 400 && reply->status <= 499 && is_invalid_grant(reply->body)) {
        log_record(Level::Warn, kAcquireTarget, "oauth refresh grant rejected", {{"status", reply->status}});
        return RefreshRejected{};
    }
    log_record(Level::Warn, kAcquireTarget, "oauth refresh not repairable by browser", {{"status", reply->status}});
    return RefreshTransient{};
}

// Only these four failures write a cooldown record, which later non-user attempts obey until it
// ends.
bool starts_cooldown(FailureCode code) {
    return code == FailureCode::Denied || code == FailureCode::TimedOut || code == FailureCode::BrowserOpenFailed ||
           code == FailureCode::ExchangeFailed;
}

// The follower's side of a flight: the leader's outcome, reused when it fits this caller.
boost::asio::awaitable<std::expected<SecretString, FailureCode>> follow_flight(OAuthSession& session,
                                                                                LoginFlight& flight,
                                                                                std::optional<SecretString> rejected,
                                                                                AttemptIntent intent) {
    // The loop returns as soon as the leader has published, or stops when the channel closes with
    // nothing published, which becomes NetworkUnavailable.
    auto rx = flight.published.subscribe();
    ++flight.followers;
    std::optional<FlightResult> result;
    for (;;) {
        result = rx.get();
        if (result) break;
        const bool open = co_await rx.changed();
        if (!open) break;
    }
    if (!result) co_return std::unexpected(FailureCode::NetworkUnavailable);
    const auto digest = token_digest(rejected);
    // A failure reached for a different rejected token (digests differ) says nothing about this
    // caller's case, so it runs its own acquisition, unregistered as a flight.
    if (const auto* code = std::get_if<FailureCode>(&result->outcome)) {
        if (result->digest != digest) co_return access_token_of(co_await acquire_leader_snapshot(session, rejected, intent));
        {
            auto guard = co_await session.state_mutex.lock();
            forget_rejected_token(session, rejected);
        }
        refuse_token_disk_cache(session.token_cache_path);
        co_return std::unexpected(*code);
    }
    auto& token = std::get<TokenReply>(result->outcome);
    // A token equal to the one this caller rejected cannot be reused, so it acquires for itself as
    // well.
    if (rejected && token.access_token == *rejected)
        co_return access_token_of(co_await acquire_leader_snapshot(session, rejected, intent));
    {
        auto guard = co_await session.state_mutex.lock();
        // The leader's token replaces the held one only if none is held, the held one is expiring,
        // or it is the rejected one.
        const bool replace = !session.token || token_expiring_soon(CachedToken{session.token->expires_at}, session.unix_now()) ||
                             (rejected && session.token->access_token == *rejected);
        if (replace) session.token = token;
    }
    co_return std::move(token.access_token);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FlightRegistration::~FlightRegistration() {
    // A leader leaving without finish_login_flight still unregisters and publishes
    // NetworkUnavailable, so its followers stop waiting.
    if (finished_) return;
    unregister_login_flight(key_, flight_);
    flight_->published.send(FlightResult{FailureCode::NetworkUnavailable, std::nullopt});
}

std::expected<SecretString, FailureCode> finish_login_flight(FlightRegistration& registration,
                                                             AcquisitionOutcome outcome,
                                                             std::optional<std::string> digest) {
    // Unregistered before publishing, so a caller arriving afterwards leads a new flight rather
    // than joining a finished one.
    registration.finished_ = true;
    unregister_login_flight(registration.key_, registration.flight_);
    std::expected<SecretString, FailureCode> result = std::unexpected(FailureCode::NetworkUnavailable);
    if (const auto* token = std::get_if<TokenReply>(&outcome)) result = token->access_token;
    else result = std::unexpected(std::get<FailureCode>(outcome));
    registration.flight_->published.send(FlightResult{std::move(outcome), std::move(digest)});
    return result;
}

std::optional<SecretString> cached_access_token(const OAuthSession& session, const std::optional<SecretString>& rejected) {
    // Returns the held token when usable; otherwise calls refuse_token_disk_cache and returns
    // nullopt.
    if (usable_token(session.token, rejected, session.unix_now())) return session.token->access_token;
    refuse_token_disk_cache(session.token_cache_path);
    return std::nullopt;
}

bool forget_rejected_token(OAuthSession& session, const std::optional<SecretString>& rejected) {
    if (!rejected) return false;
    bool changed = false;
    if (session.token && session.token->access_token == *rejected) {
        // Marks the rejected token expired by setting `expires_at` to 0; reports a change only
        // when it was not already 0, so an absent expiry also counts as changed.
        changed = session.token->expires_at != std::optional<std::uint64_t>(0);
        session.token->expires_at = 0;
    }
    refuse_token_disk_cache(session.token_cache_path);
    return changed;
}

std::expected<TokenReply, FailureCode> adopt_token(OAuthSession& session, TokenReply fresh, AttemptIntent intent,
                                                   const std::optional<SecretString>& rejected) {
    // A "fresh" token equal to the rejected one is refused: RefreshRejected for a headless
    // attempt, NetworkUnavailable for the others.
    if (rejected && fresh.access_token == *rejected)
        return std::unexpected(intent == AttemptIntent::Headless ? FailureCode::RefreshRejected
                                                                 : FailureCode::NetworkUnavailable);
    session.token = fresh;
    std::error_code ignored;
    std::filesystem::remove(side_file_path(session.token_cache_path, "cooldown"), ignored);
    // Only a leader adopts: it holds the lock file, so the cache is written by one process at a time.
    store_token_cache(session.token_cache_path, fresh);
    return fresh;
}

boost::asio::awaitable<std::expected<SecretString, FailureCode>> oauth_access_token(std::shared_ptr<OAuthSession> session,
                                                                                     std::optional<SecretString> rejected,
                                                                                     AttemptIntent intent) {
    // The cached token is tried only if the state mutex is free right now; if it is busy the
    // caller goes straight to the flight.
    if (auto guard = session->state_mutex.try_lock()) {
        if (auto token = cached_access_token(*session, rejected)) co_return std::move(*token);
    }
    const auto key = flight_key(*session, intent);
    std::shared_ptr<LoginFlight> flight;
    bool leader = false;
    {
        auto& registry = login_flight_registry();
        std::lock_guard lock(registry.mutex);
        auto& entry = registry.flights[key];
        // The first caller to create the registry entry leads; every later caller with the same
        // key follows.
        if (!entry) {
            entry = std::make_shared<LoginFlight>();
            leader = true;
        }
        flight = entry;
    }
    if (!leader) co_return co_await follow_flight(*session, *flight, std::move(rejected), intent);
    FlightRegistration registration(key, flight);
    // The digest is taken before `rejected` moves into the acquisition and is published with the
    // outcome for followers to compare.
    auto digest = token_digest(rejected);
    auto outcome = co_await acquire_leader_snapshot(*session, std::move(rejected), intent);
    co_return finish_login_flight(registration, outcome_of(std::move(outcome)), std::move(digest));
}

boost::asio::awaitable<std::expected<TokenReply, FailureCode>> acquire_leader_snapshot(OAuthSession& session,
                                                                                      std::optional<SecretString> rejected,
                                                                                      AttemptIntent intent) {
    const auto& cache = session.token_cache_path;
    const auto attempt_path = side_file_path(cache, "attempt");
    const auto cooldown_path = side_file_path(cache, "cooldown");
    auto& clock = *session.clock;

    // Read before waiting for the lock: a record with a higher generation found afterwards was
    // written by an attempt that ran while this one waited.
    const auto snapshot = read_attempt_record(attempt_path);
    const std::uint64_t snapshot_gen = snapshot ? snapshot->generation : 0;
    log_record(Level::Trace, kSnapshotTarget, "snapshot taken", {{"snapshot_gen", snapshot_gen}});

    auto lock = co_await acquire_lock_file(side_file_path(cache, "lock"), clock.now() + kLockWait, clock);
    if (!lock) co_return std::unexpected(lock.error());
    const auto sign_in_deadline = clock.now() + kSignInBudget;
    // Released before the lock file, on every way out.
    auto guard = co_await session.state_mutex.lock();

    // Expiring the rejected token is written to the cache too, so other processes read it as
    // expired.
    if (forget_rejected_token(session, rejected)) store_token_cache(cache, *session.token);
    // Another process's sign-in reaches this one through the cache, read only here, under the lock.
    if (!usable_token(session.token, rejected, session.unix_now())) {
        if (auto stored = load_token_cache(cache)) {
            session.token = std::move(*stored);
            if (forget_rejected_token(session, rejected)) store_token_cache(cache, *session.token);
        }
    }
    if (cached_access_token(session, rejected)) co_return *session.token;

    const auto digest = token_digest(rejected);
    // Reuses another attempt's failure only if it is newer than the snapshot and had the same
    // intent and rejected token: snapshot generation 4 and a record of generation 5 with a failure
    // code return that code with no new sign-in.
    if (const auto record = read_attempt_record(attempt_path);
        record && record->generation > snapshot_gen && record->intent == to_string(intent) &&
        record->rejected_digest == digest) {
        if (const auto code = parse_failure_code(record->result)) co_return std::unexpected(*code);
    }

    // Filled by the first oauth_discover call and reused by the second, so a refresh followed by a
    // browser sign-in discovers once.
    std::optional<Endpoints> endpoints;  // one discovery for the refresh and the browser
    bool refresh_rejected = false;
    if (session.token && session.token->refresh_token) {
        auto found = co_await oauth_discover(session, endpoints);
        if (!found) co_return std::unexpected(found.error());
        const SecretString sent = *session.token->refresh_token;
        auto request = form_post((*found)->token_endpoint, form_body({{"grant_type", "refresh_token"},
                                                                       {"refresh_token", sent.expose()},
                                                                       {"client_id", session.config.client_id}}));
        auto reply = co_await exchange_sign_in(session.http, std::move(request), session.timeout);
        auto refreshed = classify_refresh(reply, sent, session.unix_now());
        if (auto* fresh = std::get_if<TokenReply>(&refreshed)) {
            auto adopted = adopt_token(session, std::move(*fresh), intent, rejected);
            if (!adopted) write_attempt_record(attempt_path, intent, to_string(adopted.error()), rejected);
            co_return adopted;
        }
        // A transient refresh failure returns NetworkUnavailable and writes no attempt record;
        // only a rejected refresh deletes the cache and goes on.
        if (std::holds_alternative<RefreshTransient>(refreshed)) co_return std::unexpected(FailureCode::NetworkUnavailable);
        refresh_rejected = true;
        std::error_code ignored;
        std::filesystem::remove(cache, ignored);
    }

    // A headless attempt never opens a browser: it records RefreshRejected after a rejected
    // refresh, NoCredential otherwise.
    if (intent == AttemptIntent::Headless) {
        const auto code = refresh_rejected ? FailureCode::RefreshRejected : FailureCode::NoCredential;
        write_attempt_record(attempt_path, intent, to_string(code), rejected);
        co_return std::unexpected(code);
    }
    // A user-initiated attempt clears any cooldown; the other intents stop here while a cooldown
    // is active.
    if (intent == AttemptIntent::UserInitiated) {
        std::error_code ignored;
        std::filesystem::remove(cooldown_path, ignored);
    } else if (const auto code = read_active_cooldown(cooldown_path, session.unix_now())) {
        co_return std::unexpected(*code);
    }

    auto found = co_await oauth_discover(session, endpoints);
    if (!found) co_return std::unexpected(found.error());
    std::expected<TokenReply, FailureCode> signed_in = std::unexpected(FailureCode::TimedOut);
    const auto now = clock.now();
    // If the sign-in budget has already run out, or the timeout fires first, the result stays
    // TimedOut.
    if (now < sign_in_deadline) {
        auto raced = co_await platform::with_timeout(clock, sign_in_deadline - now, browser_sign_in(session, **found));
        if (raced) signed_in = std::move(*raced);
    }
    if (!signed_in) {
        const auto code = signed_in.error();
        if (starts_cooldown(code)) write_cooldown_record(cooldown_path, code, session.unix_now());
        write_attempt_record(attempt_path, intent, to_string(code), rejected);
        co_return std::unexpected(code);
    }
    auto adopted = adopt_token(session, std::move(*signed_in), intent, rejected);
    // Every browser attempt ends with an attempt record, "ok" or the failure, for the processes
    // waiting on the lock file.
    write_attempt_record(attempt_path, intent, adopted ? std::string_view("ok") : to_string(adopted.error()), rejected);
    co_return adopted;
}

}  // namespace zorv::agent
