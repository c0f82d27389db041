// A fake OAuth authorization server on 127.0.0.1 (https with test certificates, or plain http): the
// discovery document, an authorization page whose "Allow" and "Deny" buttons redirect to the
// client's redirect_uri, the token endpoint for the refresh_token and authorization_code grants
// (form field order checked, S256 of the verifier checked against the recorded challenge), the
// ChatGPT sign-in service's token endpoint, scripted replies and a request log. It writes its replies
// itself, so a test can make one lie about its length, arrive chunked, stop half-way, stall or never
// come. Runs on a thread of its own.
//
//   auto oauth = FakeOAuth::start({.tls = certs});
//   ... DATABRICKS_HOST = oauth->base_url() ...
//   auto location = oauth->decide(authorize_url, true);   // what pressing "Allow" redirects to
#pragma once

#include <zorv/testing/tls_fixture.hpp>

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::testing {

struct OAuthRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string_view path() const;
    // The form fields of the body (or of the query for a GET), decoded, in their order.
    std::vector<std::pair<std::string, std::string>> form() const;
};

struct OAuthReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool chunked = false;  // written in 16 KiB chunks
    // A declared length that may lie; the connection closes after the reply.
    std::optional<std::uint64_t> content_length;
    // Write the head and this many body bytes, then hold the connection open.
    std::optional<std::size_t> stall_after_bytes;
};
OAuthReply oauth_json(unsigned status, const boost::json::value& body);
OAuthReply oauth_text(unsigned status, std::string body, std::string content_type = "text/plain");

// The "fail at step n" knob: a step is one request received, counted over the server's life.
struct OAuthFailAt {
    enum class Kind {
        Drop,     // close the connection without a reply
        Stall,    // never reply; hold the connection open
        Status,   // reply `status` with {"error":"server_error"}
        CutBody,  // announce the whole reply, write half of it and close
    };
    std::size_t step = 1;
    Kind kind = Kind::Drop;
    unsigned status = 503;
};

struct FakeOAuthOptions {
    std::optional<TestCertificates> tls;
    std::uint64_t expires_in = 3600;  // of the tokens it issues
};

class FakeOAuth {
public:
    static std::unique_ptr<FakeOAuth> start(FakeOAuthOptions options = {});
    ~FakeOAuth();  // stop()

    std::uint16_t port() const;
    std::string base_url() const;       // "https://127.0.0.1:<port>" (http without TLS)
    std::string discovery_url() const;  // <base>/oidc/.well-known/oauth-authorization-server
    std::string token_url() const;      // <base>/oidc/v1/token
    std::string authorize_url() const;  // <base>/oidc/v1/authorize

    // Replaces the discovery document's reply (by default the two endpoints above).
    void set_discovery(OAuthReply reply);
    // Queues a reply for the next requests to the Databricks or the ChatGPT token endpoint, which
    // otherwise answer by the grant's rules.
    void script_token(OAuthReply reply);
    void script_chatgpt_token(OAuthReply reply);
    // While held, token requests (both endpoints) wait for their reply.
    void hold_token_replies(bool hold);
    void fail_at(OAuthFailAt failure);
    void clear_failure();

    // What the authorization page's "Allow" (or "Deny") redirects to for this authorization URL:
    // its redirect_uri with a fresh code (or error=access_denied) and its state. Records the query.
    std::string decide(std::string_view authorization_url, bool allow);
    // A refresh token the token endpoint accepts.
    std::string issue_refresh_token();

    std::vector<OAuthRequest> requests() const;
    std::size_t count(std::string_view path) const;
    // The queries of the authorization page's requests and decide() calls, as received.
    std::vector<std::string> authorize_queries() const;
    // Token requests refused for their form: fields out of order, an unknown code or refresh token, a
    // verifier that does not match the challenge, another redirect_uri.
    std::vector<std::string> problems() const;

    void stop();

    struct Impl;

private:
    explicit FakeOAuth(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::testing
