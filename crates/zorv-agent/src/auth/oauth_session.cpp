// OAuth sessions: their construction with the endpoint policy, the token's asynchronous mutex, the
// default interaction handler, and the discovery of the endpoints.
#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/auth_http.hpp>

#include <zorv/platform/process.hpp>
#include <zorv/platform/url.hpp>

#include <cstdio>

namespace zorv::agent {

TokenStateMutex::TokenStateMutex() {
    // A channel with room for one value acts as the mutex: the lock is held while the value sits
    // in the channel.
    auto [tx, rx] = platform::Channel<std::monostate>::bounded(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

// Taking the value out frees the slot for the next `lock`. A guard whose `m_` is null releases
// nothing.
TokenStateMutex::Guard::~Guard() {
    if (m_) (void)m_->rx_.try_recv();
}

boost::asio::awaitable<TokenStateMutex::Guard> TokenStateMutex::lock() {
    // The send suspends while another holder's value fills the channel.
    co_await tx_.send(std::monostate{});
    co_return Guard(this);
}

std::optional<TokenStateMutex::Guard> TokenStateMutex::try_lock() {
    // A full channel means the mutex is held, so this returns nullopt without waiting.
    if (!tx_.try_send(std::monostate{})) return std::nullopt;
    return Guard(this);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Launched browsers are never waited for nor killed: a Child kills its process group when dropped,
// and the opener may leave the browser in it, so each is kept until the process ends.
void keep_until_exit(platform::Child child) {
    static auto* kept = new std::vector<platform::Child>();  // never destroyed, never kills
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(child));
}

std::optional<std::string> https_origin(std::string_view url_text) {
    const auto url = platform::Url::parse(url_text);
    // Only an absolute https URL yields an origin. Anything else yields nullopt.
    if (!url || url->scheme() != "https") return std::nullopt;
    return url->origin();
}

std::expected<std::shared_ptr<OAuthSession>, AgentError> make_session(OAuthClientConfig config,
                                                                      std::shared_ptr<InteractionHandler> handler,
                                                                      std::chrono::milliseconds timeout,
                                                                      platform::Clock& clock) {
    platform::HttpClientOptions options;
    // The same timeout bounds both the request and the read, and it is kept on the session for
    // later exchanges.
    options.request_timeout = timeout;
    options.read_timeout = timeout;
    auto http = platform::HttpClient::create(options);
    if (!http) return std::unexpected(AgentError::llm("oauth http client construction failed"));
    auto cache = resolve_token_cache_path(config);
    // A failure to resolve the token cache path is returned as it is.
    if (!cache) return std::unexpected(cache.error());
    auto session = std::make_shared<OAuthSession>(std::move(config), std::move(*cache), std::move(*http));
    session->timeout = timeout;
    session->interaction = std::move(handler);
    session->clock = &clock;
    return session;
}

}  // namespace

std::expected<void, std::string> DefaultInteractionHandler::open_browser(const std::string& url) {
    // The URL is printed first, so it can be opened by hand if the launch does nothing.
    std::fprintf(stderr, "Opening browser for authentication. If it doesn't open, visit:\n  %s\n", url.c_str());
    std::fflush(stderr);
    platform::SpawnOptions options;
    options.program = "xdg-open";
    options.args = {url};
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    static boost::asio::io_context unused_context;  // no pipes: the child needs no executor of ours
    // A failed spawn is not reported: the call returns success either way, and the printed URL
    // remains for the user.
    if (auto child = platform::Child::spawn(unused_context.get_executor(), options)) keep_until_exit(std::move(*child));
    return {};
}

std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session(OAuthClientConfig config,
                                                                           std::shared_ptr<InteractionHandler> handler,
                                                                           std::chrono::milliseconds timeout,
                                                                           platform::Clock& clock) {
    // A discovery URL that is no absolute https URL leaves an origin that no endpoint matches.
    auto origin = https_origin(config.discovery_url).value_or(std::string());
    auto session = make_session(std::move(config), std::move(handler), timeout, clock);
    // The origin is set only when the session was built.
    if (session) (*session)->workspace_origin = std::move(origin);
    return session;
}

std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session_without_origin(
    OAuthClientConfig config, std::shared_ptr<InteractionHandler> handler, std::chrono::milliseconds timeout,
    platform::Clock& clock) {
    // No workspace origin is set here, so `oauth_discover` skips the endpoint policy check.
    return make_session(std::move(config), std::move(handler), timeout, clock);
}

std::expected<std::shared_ptr<OAuthSession>, AgentError> new_oauth_session_default(OAuthClientConfig config) {
    // This uses the default interaction handler, which prints the URL and launches xdg-open, with
    // a 30-second timeout.
    return new_oauth_session(std::move(config), std::make_shared<DefaultInteractionHandler>(), std::chrono::seconds(30));
}

// ---------------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<const Endpoints*, FailureCode>> oauth_discover(const OAuthSession& session,
                                                                                   std::optional<Endpoints>& slot) {
    // The caller's slot caches the endpoints. Once it is filled, discovery makes no further
    // requests.
    if (slot) co_return &*slot;
    platform::HttpRequest request;
    request.url = session.config.discovery_url;
    auto reply = co_await exchange_sign_in(session.http, std::move(request), session.timeout, false);
    // Any failed request, non-2xx status or missing body reports NetworkUnavailable.
    if (!reply || reply->status < 200 || reply->status > 299 || !reply->body)
        co_return std::unexpected(FailureCode::NetworkUnavailable);
    const auto* document = reply->body->if_object();
    const platform::json::value* authorization = document ? document->if_contains("authorization_endpoint") : nullptr;
    const platform::json::value* token = document ? document->if_contains("token_endpoint") : nullptr;
    // Both endpoints must be JSON strings. Extra members in the document are ignored.
    if (!authorization || !authorization->is_string() || !token || !token->is_string())
        co_return std::unexpected(FailureCode::NetworkUnavailable);
    Endpoints found{std::string(authorization->get_string()), std::string(token->get_string())};
    // When an origin is set, even an empty one, both endpoints must pass the policy against it.
    if (session.workspace_origin) {
        if (!check_endpoint_policy(*session.workspace_origin, found.authorization_endpoint) ||
            !check_endpoint_policy(*session.workspace_origin, found.token_endpoint))
            co_return std::unexpected(FailureCode::NetworkUnavailable);
    }
    // The slot is filled only on success, so a failed discovery is tried again on the next call.
    slot = std::move(found);
    co_return &*slot;
}

}  // namespace zorv::agent
