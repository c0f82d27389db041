// HTTP/1.1 messages and the async HTTP(S) client: timeouts on every phase, a body limit,
// per-host connection reuse, opt-in redirects, and a streaming reader for server-sent events.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/tls.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::platform {

// Header fields in arrival order; names compare case-insensitively.
// The values of credential fields (Authorization, Proxy-Authorization, X-Api-Key) are wiped when
// they are removed, replaced or released.
class HttpHeaders {
public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}
    HttpHeaders(const HttpHeaders&) = default;
    HttpHeaders(HttpHeaders&&) noexcept = default;
    HttpHeaders& operator=(const HttpHeaders& other);
    HttpHeaders& operator=(HttpHeaders&& other) noexcept;
    ~HttpHeaders() { wipe_credentials(); }

    // The first value of `name`, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of `name` with one.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    void wipe_credentials() noexcept;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether a header field carries a credential (compared without regard to ASCII case).
bool is_credential_header(std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute http:// or https:// URL
    HttpHeaders headers;
    std::string body;
    // The whole exchange (connect to last body byte); the client's request_timeout when unset.
    std::optional<std::chrono::milliseconds> timeout;
};

// Server kit only: yields the body piece by piece (sent chunked) until it returns nullopt.
using HttpBodySource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct HttpResponse {
    unsigned status = 200;
    HttpHeaders headers;
    std::string body;
    HttpBodySource body_source;  // server kit: when set, replaces `body`
};

// Looks up the addresses of a host name, as IP literals. The clients use the system's resolver
// unless given one (tests inject slow or failing lookups through it).
using NameResolver = std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(std::string host)>;

struct HttpClientOptions {
    // Name lookup, TCP connect and TLS handshake together.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // The whole exchange, unless the request sets its own.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
    // The longest wait for the next bytes of a response (and between pieces of a stream).
    std::chrono::milliseconds read_timeout = std::chrono::seconds(120);
    std::size_t body_limit = 16 * 1024 * 1024;
    // 0: redirects are handed back to the caller. Otherwise 301/302/303/307/308 are followed up
    // to this many times (303, and 301/302 after POST, become GET without a body). When scheme,
    // host or port change, only a few harmless fields travel on (Accept, Accept-Language,
    // Content-Language, Content-Type, User-Agent); a redirect from https to http is refused.
    unsigned max_redirects = 0;
    // Idle connections kept per scheme+host+port, and how long they stay usable; one the peer
    // closes, or that has idled `idle_keep`, is closed and dropped.
    std::size_t max_idle_per_host = 8;
    std::chrono::milliseconds idle_keep = std::chrono::seconds(60);
    // The process-wide settings when unset. Trust anchors are read on the first TLS connection.
    std::optional<TlsSettings> tls;  // the process-wide settings when unset; applied on the first https request
    NameResolver resolver;  // the system's when unset
};

class HttpStream;

// "503 Service Unavailable": the code and its standard reason phrase, or "<unknown status code>".
std::string http_status_text(unsigned status);

// Whether a failure of HttpClient::send is a time-out or a failure to reach the peer (name lookup,
// connect, TLS handshake): the failures worth trying again.
bool is_timeout_or_connect_failure(const Error& error);

// A shareable client (copies share the connection pool). Safe to use from several coroutines.
// Cancelling a call ends it with operation_aborted; the connection it used is closed. Failures
// carry their FailureKind (error.hpp): connecting timed out or failed, another limit passed, or
// the request failed before the answer's head.
class HttpClient {
public:
    static Result<HttpClient> create(HttpClientOptions options = {});

    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);
    // Sends the request and returns once the status and headers are in; the body is then read
    // piece by piece. Redirects are followed as `send` follows them (the body of a redirect answer
    // is not read). The request timeout covers up to the headers; after that only `idle_timeout`
    // (the client's read_timeout when unset) applies.
    boost::asio::awaitable<Result<HttpStream>> open_stream(HttpRequest request,
                                                           std::optional<std::chrono::milliseconds> idle_timeout = {});

    // Idle pooled connections (for tests and diagnostics).
    std::size_t idle_connections() const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// A response whose body is read as it arrives (server-sent events and other long bodies).
class HttpStream {
public:
    HttpStream();  // no response: every read fails
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    unsigned status() const;
    const HttpHeaders& headers() const;

    // The next piece of the body as it arrived; nullopt at its end. Once a read has failed (or
    // was cancelled), every later read gives that failure again.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
    // The same piece handed to `take` where it lies in the connection's buffer, without a copy
    // (the view lasts for the call); false at the body's end. `take` runs on the stream's strand.
    boost::asio::awaitable<Result<bool>> next_chunk_to(std::function<void(std::string_view)> take);
    // The next line without its "\n" or "\r\n"; nullopt at the end of the body. Lines longer
    // than the client's body limit are an error.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_line();
    // The rest of the body, within the client's body limit.
    boost::asio::awaitable<Result<std::string>> read_to_end();

    struct Impl;
    explicit HttpStream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::platform
