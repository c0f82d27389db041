/*
 * Tests the HTTP client, HTTP server and WebSocket client over TLS. They cover round trips
 * trusting a test CA, refusal of untrusted or misnamed certificates, trust anchors taken from
 * SSL_CERT_FILE, refusal of https-to-http redirects, and when client TLS contexts are built and
 * shared. The HttpsTest fixture makes test certificates for "localhost" per test, and its helpers
 * start a TLS server, send one GET with given TLS settings, and build settings that trust a given
 * CA. The last test calls TlsContext::client and install_default_tls_settings directly, without
 * the fixture.
 */
#include "support.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>
#include <zorv/platform/tls.hpp>
#include <zorv/platform/websocket.hpp>
#include <zorv/testing/tls_fixture.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;

class HttpsTest : public AsyncTest {
protected:
    // A TLS server (https and wss) whose certificate names `dns_names` and 127.0.0.1.
    HttpServer start_server(const testing::TestCertificates& certs) {
        auto tls = TlsContext::server(certs.server_cert_pem, certs.server_key_pem);
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(tls) << tls.error().message;
        HttpServerOptions options;
        options.tls = *tls;
        // Answers one message with a "secure " prefix, then closes, so a client sees one reply and
        // then a normal close (code 1000).
        options.websocket_handler = [](WebSocketConnection ws, HttpServerRequest) -> net::awaitable<void> {
            auto message = co_await ws.receive();
            if (message) co_await ws.send("secure " + message->data);
            co_await ws.close();
        };
        // Echoes the request target with a "tls " prefix, e.g. GET /x gives the body "tls /x".
        auto server = HttpServer::start(ex(), [](HttpServerRequest req) -> net::awaitable<HttpResponse> {
            HttpResponse r;
            r.body = "tls " + req.target;
            co_return r;
        }, options);
        EXPECT_TRUE(server) << server.error().message;
        return std::move(*server);
    }

    Result<HttpResponse> get(const std::string& url, std::optional<TlsSettings> tls) {
        HttpClientOptions options;
        options.tls = std::move(tls);
        // A fresh client per call, so each request uses only the settings passed in; a creation
        // error comes back through the same Result as a send error.
        auto client = HttpClient::create(options);
        if (!client) return std::unexpected(client.error());
        HttpRequest request;
        request.url = url;
        return run(client->send(request));
    }

    static TlsSettings trusting(const std::string& ca_pem) {
        // Keeps every default (suites, groups) and only adds the CA as an extra PEM anchor.
        auto s = default_tls_settings();
        s.extra_ca_pem = {ca_pem};
        return s;
    }

    testing::TestCertificates certs_ = testing::make_test_certificates({"localhost"});
};

TEST_F(HttpsTest, RoundTripWithTrustedTestCa) {
    auto server = start_server(certs_);
    // Both a DNS name and an IP literal must verify, so the certificate has to match by name and
    // by IP address.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto response = get("https://" + host + ":" + std::to_string(server.port()) + "/x", trusting(certs_.ca_pem));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "tls /x");
    }
}

TEST_F(HttpsTest, UntrustedOrMisnamedCertificateIsRefused) {
    auto server = start_server(certs_);
    std::string port = std::to_string(server.port());
    // Default settings do not include the test CA, so the handshake fails and the error names host
    // and port.
    auto untrusted = get("https://localhost:" + port + "/", default_tls_settings());
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("TLS handshake with localhost:" + port +
                                                      " failed: certificate verification failed: "))
        << untrusted.error().message;

    // Trusted, but issued for another name.
    auto other_certs = testing::make_test_certificates({"other.example"});
    // A server whose certificate comes from another CA and names only other.example; trusting that
    // CA leaves the name as the only failure.
    auto third = start_server(other_certs);
    auto wrong_name = get("https://localhost:" + std::to_string(third.port()) + "/", trusting(other_certs.ca_pem));
    ASSERT_FALSE(wrong_name);
    EXPECT_TRUE(wrong_name.error().message.ends_with("certificate verification failed: hostname mismatch"))
        << wrong_name.error().message;
}

TEST_F(HttpsTest, SslCertFileAddsTrustAnchors) {
    auto server = start_server(certs_);
    // The process id in the file name keeps concurrent test processes from writing the same file.
    auto path = std::filesystem::temp_directory_path() / ("zorv-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path) << certs_.ca_pem;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    auto response = get("https://localhost:" + std::to_string(server.port()) + "/", default_tls_settings());
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(path);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "tls /");
}

TEST_F(HttpsTest, SecureWebSocketRoundTrip) {
    auto server = start_server(certs_);
    // The second receive should fail because the server closed, so its error text becomes part of
    // the string checked below.
    auto got = run([&]() -> net::awaitable<Result<std::string>> {
        WebSocketOptions options;
        options.tls = trusting(certs_.ca_pem);
        auto ws = co_await WebSocketConnection::connect("wss://localhost:" + std::to_string(server.port()) + "/", options);
        if (!ws) co_return std::unexpected(ws.error());
        co_await ws->send("ping");
        auto reply = co_await ws->receive();
        if (!reply) co_return std::unexpected(reply.error());
        auto end = co_await ws->receive();
        co_return reply->data + " / " + (end ? "message" : end.error().message);
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "secure ping / websocket closed by peer (code 1000)");
}

TEST_F(HttpsTest, RedirectFromHttpsToPlainHttpIsRefused) {
    // A plain HTTP server that would answer 200 and counts the requests it gets.
    RawHttpServer plain(io_, [](const std::string&, int, int) { return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
    auto tls = TlsContext::server(certs_.server_cert_pem, certs_.server_key_pem);
    ASSERT_TRUE(tls);
    HttpServerOptions options;
    options.tls = *tls;
    std::string target = plain.base_url() + "/x";
    // Every request to the TLS server gets a 302 to the plain http URL.
    auto server = HttpServer::start(ex(), [target](HttpServerRequest) -> net::awaitable<HttpResponse> {
        HttpResponse r;
        r.status = 302;
        r.headers.set("Location", target);
        co_return r;
    }, options);
    ASSERT_TRUE(server);
    HttpClientOptions client_options;
    client_options.tls = trusting(certs_.ca_pem);
    // Five redirects are allowed, so the refusal must come from the scheme check, not from the
    // redirect limit.
    client_options.max_redirects = 5;
    auto client = HttpClient::create(client_options);
    ASSERT_TRUE(client);
    HttpRequest request;
    request.url = "https://localhost:" + std::to_string(server->port()) + "/away";
    // With the redirect refused before any connection, this header never reaches plain http, which
    // the zero request count confirms.
    request.headers.set("x-api-key", "secret");
    auto r = run(client->send(request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redirect from " + request.url + " to " + target +
                                     " refused: it leaves https for plain http");
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(HttpsTest, TrustAnchorsAreReadOnTheFirstTlsConnection) {
    // Building a client reads no trust anchor, so a bad SSL_CERT_FILE only shows when TLS is used.
    auto server = start_server(certs_);
    ::setenv("SSL_CERT_FILE", "/nonexistent/zorv-ca.pem", 1);
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error().message;
    auto plain = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> { co_return HttpResponse{}; });
    ASSERT_TRUE(plain);
    HttpRequest request;
    request.url = plain->base_url() + "/";
    // Plain http needs no trust anchors, so the bad SSL_CERT_FILE does not affect this request.
    EXPECT_TRUE(run(client->send(request)));
    request.url = "https://localhost:" + std::to_string(server.port()) + "/";
    // Two attempts show that the load failure is reported again with the same text on a second
    // https request.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = run(client->send(request));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "cannot load SSL_CERT_FILE '/nonexistent/zorv-ca.pem': No such file or directory");
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpsTest, ClientContextIsMadeOnFirstTlsUseAndTheDefaultOnce) {
    auto server = start_server(certs_);
    auto plain = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> { co_return HttpResponse{}; });
    ASSERT_TRUE(plain);
    const std::string secure_url = "https://localhost:" + std::to_string(server.port()) + "/";
    auto send = [&](HttpClient& client, const std::string& url) {
        HttpRequest request;
        request.url = url;
        return run(client.send(request));
    };

    // Counts are compared with this baseline, since earlier tests in the process may already have
    // built contexts.
    const auto before = client_contexts_made();
    HttpClientOptions options;
    options.tls = trusting(certs_.ca_pem);
    auto own = HttpClient::create(options);
    ASSERT_TRUE(own);
    ASSERT_TRUE(send(*own, plain->base_url() + "/"));
    // A plain http request builds no TLS context.
    EXPECT_EQ(client_contexts_made(), before);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(*own, secure_url));
    // Two https requests on one client build exactly one context.
    EXPECT_EQ(client_contexts_made(), before + 1);
    // Another client (a reconnect) with the same settings reuses that context.
    auto again = HttpClient::create(options);
    ASSERT_TRUE(again);
    ASSERT_TRUE(send(*again, secure_url));
    EXPECT_EQ(client_contexts_made(), before + 1);

    // Clients without settings share one process-wide context (the test CA is not trusted there).
    auto first = HttpClient::create();
    ASSERT_TRUE(first);
    EXPECT_FALSE(send(*first, secure_url));
    const auto shared = client_contexts_made();
    // At most one more context: the shared default context may already exist from an earlier test,
    // after which the count stays fixed.
    EXPECT_LE(shared, before + 2);
    auto second = HttpClient::create();
    ASSERT_TRUE(second);
    EXPECT_FALSE(send(*second, secure_url));
    EXPECT_EQ(client_contexts_made(), shared);

    // Settings OpenSSL refuses fail the first https request, with the same text, not the client.
    auto bad_settings = default_tls_settings();
    // An unknown key-exchange group, which is only rejected when the TLS context is built.
    bad_settings.groups = {"no-such-group"};
    options.tls = bad_settings;
    auto bad = HttpClient::create(options);
    ASSERT_TRUE(bad) << bad.error().message;
    // Plain http on the same client still works, as no context is built for it.
    EXPECT_TRUE(send(*bad, plain->base_url() + "/"));
    auto refused = send(*bad, secure_url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("TLS key-exchange groups 'no-such-group' refused: "))
        << refused.error().message;
}

TEST(TlsSettings, RefusedListsAreErrorsAndTheDefaultInstallsOnce) {
    // Each case changes one field of the default settings and gives the start of the expected
    // error.
    struct Case { std::function<void(TlsSettings&)> change; std::string error_prefix; };
    const Case cases[] = {
        {[](TlsSettings& s) { s.tls13_cipher_suites = {"TLS_NO_SUCH_SUITE"}; }, "TLS 1.3 cipher suites 'TLS_NO_SUCH_SUITE' refused: "},
        {[](TlsSettings& s) { s.tls12_ciphers = {"NO-SUCH-CIPHER"}; }, "TLS 1.2 cipher suites 'NO-SUCH-CIPHER' refused: "},
        {[](TlsSettings& s) { s.groups = {"no-such-group"}; }, "TLS key-exchange groups 'no-such-group' refused: "},
        {[](TlsSettings& s) { s.ca_file = "/nonexistent/ca.pem"; }, "cannot load CA file '/nonexistent/ca.pem': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_prefix);
        auto settings = default_tls_settings();
        c.change(settings);
        auto ctx = TlsContext::client(settings);
        ASSERT_FALSE(ctx);
        EXPECT_TRUE(ctx.error().message.starts_with(c.error_prefix)) << ctx.error().message;
        // Settings that fail to build a client context are also refused as the process default.
        EXPECT_FALSE(install_default_tls_settings(settings));
    }
    auto defaults = default_tls_settings();
    // The defaults hold three TLS 1.3 suites, six TLS 1.2 ciphers and three groups.
    EXPECT_EQ(defaults.tls13_cipher_suites.size(), 3u);
    EXPECT_EQ(defaults.tls12_ciphers.size(), 6u);
    EXPECT_EQ(defaults.groups.size(), 3u);
    // Only the first install succeeds; the second fails with a fixed message.
    ASSERT_TRUE(install_default_tls_settings());
    auto again = install_default_tls_settings();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "a default TLS crypto provider is already installed");
}

}  // namespace
}  // namespace zorv::platform::test
