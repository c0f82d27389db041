// What reaches a sign-in from outside: the browser's redirect to the loopback callback (the input as
// its request target), and the JSON replies of token and discovery endpoints (the input as a body).
// The callback signs in only with a code and this sign-in's state, and hands on one outcome; a token
// reply yields a usable token or an error that says what was wrong, and a refused one changes none
// of the stored credentials.
#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/auth_http.hpp>
#include <zorv/agent/auth/chatgpt.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/http_server.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace zorv;
using namespace zorv::agent;
using zorv::fuzz::check;

constexpr std::string_view kState = "st8_-x";
constexpr std::int64_t kNow = 1'700'000'000;

void callback(std::string_view input) {
    platform::HttpServerRequest request;
    request.method = input.starts_with("HEAD ") ? "HEAD" : "GET";
    request.target = std::string(request.method == "HEAD" ? input.substr(5) : input);
    CallbackState state;
    state.expected_state = kState;
    auto [sender, receiver] = platform::OneShot<std::optional<SecretString>>::make();
    state.slot.emplace(std::move(sender));

    const auto first = answer_oauth_callback(state, request);
    check(first.status == 200 || first.status == 400 || first.status == 404);
    check(!state.slot.has_value() || first.status != 200);
    if (first.status == 200) {
        check(request.path() == "/");
        check(request.method == "HEAD" ? first.body.empty()
                                       : first.body == kSignedInPage || first.body == kSignInFailedPage);
        // A second request gets its page again, and nothing is handed on twice.
        const auto second = answer_oauth_callback(state, request);
        check(second.status == 200 && second.body == first.body);
    }
}

void token_replies(std::string_view input) {
    platform::json::ReadOptions options;
    options.duplicates_last_wins = true;
    const auto body = platform::json::parse(input, options);
    if (!body) return;
    const std::optional<platform::json::value> reply(*body);
    if (is_invalid_grant(reply)) check(reply_error_code(reply) == std::optional<std::string_view>("invalid_grant"));

    const std::optional<SecretString> previous(SecretString(std::string_view("old-refresh")));
    if (auto token = parse_token_reply(*body, previous, kNow)) {
        check(!token->access_token.empty() && token->refresh_token.has_value());
        check(!token->expires_at || *token->expires_at >= static_cast<std::uint64_t>(kNow));
    } else {
        check(token.error().kind == AgentError::Kind::Llm && token.error().message.starts_with("oauth: "));
    }

    for (const SecretString& sent : {SecretString(std::string_view("sent-refresh")), SecretString()}) {
        Credentials credentials;
        credentials.client_id = "app";
        credentials.expires_at = 7;
        if (auto applied = apply_token_reply(credentials, *body, sent, kNow)) {
            check(credentials.access_token && !credentials.access_token->empty());
            check(credentials.refresh_token && !credentials.refresh_token->empty());
            check(credentials.expires_at >= static_cast<std::uint64_t>(kNow));
            for (const auto& scope : credentials.scopes)
                check(!scope.empty() && scope.find_first_of(" \t\r\n") == std::string::npos);
        } else {
            check(applied.error().kind == AgentError::Kind::LlmAuth && !applied.error().message.empty());
            check(!credentials.access_token && !credentials.refresh_token && credentials.expires_at == 7 &&
                  credentials.scopes.empty());
        }
    }

    // A discovery document's endpoints, held to the workspace's origin.
    if (const auto* document = body->if_object())
        for (std::string_view name : {"authorization_endpoint", "token_endpoint"})
            if (const auto* endpoint = document->if_contains(name); endpoint && endpoint->is_string()) {
                const std::string_view url = endpoint->get_string();
                if (check_endpoint_policy("https://dbc-1.cloud.databricks.com", url)) {
                    check(url.starts_with("https://"));
                    const auto authority = url.substr(8, url.find('/', 8) - 8);
                    check(authority.find('@') == std::string_view::npos);
                }
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    callback(input);
    token_replies(input);
    return 0;
}
