// Catalog requests: one GET with a bearer token read within a size cap and parsed as JSON, tried
// again on passing faults with a fixed wait, and catalogs read in pages linked by page tokens.
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cstdio>

#include "catalog/catalog_internal.hpp"
#include "llm/attempts.hpp"
#include "config/agent_log.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::Level;
using detail::log_record;

namespace {

using Failure = CatalogFetchFailure;

// Builds a failure carrying only a kind and text; callers fill in status or transport kind
// afterwards.
std::unexpected<Failure> failure(Failure::Kind kind, std::string text = {}) {
    Failure f;
    f.kind = kind;
    f.text = std::move(text);
    return std::unexpected(std::move(f));
}

// "10s", or "1.5s" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds d) {
    // 10000 ms gives "10s". Otherwise %g prints up to six significant digits: 1500 ms gives
    // "1.5s", and 1234567 ms gives "1234.57s".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
    return std::string(buf) + "s";
}

// At most `limit` bytes of valid UTF-8, without a character cut in two.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
    // The cut moves back over continuation bytes (10xxxxxx) to a character's first byte. With
    // limit 5 and a two-byte "é" at bytes 4–5, text[5] is a continuation byte, so the result is
    // the first 4 bytes.
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Only connect timeouts, timeouts, connect failures and send failures are retried. Every other
// transport fault ends the request at once.
bool worth_retrying(platform::FailureKind kind) {
    using K = platform::FailureKind;
    return kind == K::ConnectTimeout || kind == K::Timeout || kind == K::Connect || kind == K::Send;
}

}  // namespace

void detail::set_bearer(platform::HttpHeaders& headers, const platform::SecretString& token) {
    std::string v;
    // 7 is the length of "Bearer ".
    v.reserve(7 + token.size());
    v += "Bearer ";
    v += token.expose();
    headers.set("Authorization", std::move(v));
    platform::wipe(v);
}

std::string detail::drop_cut_token(std::string body, std::string_view token) {
    // Longest proper prefix of the token that ends the text: what a cut read left of it.
    for (std::size_t n = std::min(body.size(), token.size() == 0 ? 0 : token.size() - 1); n > 0; --n) {
        if (std::string_view(body).substr(body.size() - n) == token.substr(0, n)) {
            body.resize(body.size() - n);
            break;
        }
    }
    return body;
}

asio::awaitable<platform::Result<CatalogBody>> read_catalog_body(platform::HttpStream& reply, std::size_t limit) {
    CatalogBody out;
    // A zero limit reports an exceeded body without reading any of the stream.
    if (limit == 0) {
        out.exceeded = true;
        co_return out;
    }
    out.bytes.reserve(std::min<std::size_t>(limit, 16384));
    for (;;) {
        bool over = false;
        auto more = co_await reply.next_chunk_to([&out, &over, limit](std::string_view piece) {
            // A piece that crosses the limit is cut so the body holds exactly limit bytes, and the
            // remainder of the stream is left unread.
            if (out.bytes.size() + piece.size() > limit) {
                out.bytes.append(piece.substr(0, limit - out.bytes.size()));
                over = true;
            } else {
                out.bytes.append(piece);
            }
        });
        if (!more) co_return std::unexpected(more.error());
        if (over) {
            out.exceeded = true;
            co_return out;
        }
        // A false value means the stream ended within the limit.
        if (!*more) co_return out;
    }
}

asio::awaitable<std::expected<json::value, CatalogFetchFailure>> fetch_catalog_json(platform::HttpClient& client,
                                                                                   std::string url,
                                                                                   const platform::SecretString& token,
                                                                                   std::size_t error_body_limit) {
    platform::HttpRequest request;
    request.url = std::move(url);
    detail::set_bearer(request.headers, token);
    auto opened = co_await client.open_stream(std::move(request));
    if (!opened) {
        auto f = failure(Failure::Kind::Transport, opened.error().message);
        f.error().transport = opened.error().kind;
        co_return f;
    }
    platform::HttpStream& reply = *opened;
    const unsigned status = reply.status();
    // A 401 is reported without reading its body.
    if (status == 401) co_return failure(Failure::Kind::Unauthorized);
    if (status < 200 || status > 299) {
        auto body = co_await read_catalog_body(reply, error_body_limit);
        if (!body) co_return failure(Failure::Kind::BodyRead, body.error().message);
        // When the error body was cut short, a trailing partial token is dropped, since the later
        // whole-token redaction would not find it.
        std::string text = body->exceeded ? detail::drop_cut_token(std::move(body->bytes), token.expose())
                                          : std::move(body->bytes);
        auto f = failure(Failure::Kind::Status, platform::unicode::to_utf8_lossy(text));
        f.error().status = status;
        co_return f;
    }
    // A declared length above the cap is refused before reading. Without a declared length, the
    // read itself enforces the cap.
    if (auto length = declared_length(reply.headers()); length && *length > kCatalogBodyLimit)
        co_return failure(Failure::Kind::TooLarge);
    auto body = co_await read_catalog_body(reply, kCatalogBodyLimit);
    if (!body) co_return failure(Failure::Kind::BodyRead, body.error().message);
    if (body->exceeded) co_return failure(Failure::Kind::TooLarge);
    auto parsed = platform::json::parse(body->bytes);
    if (!parsed) co_return failure(Failure::Kind::InvalidJson, parsed.error().message);
    co_return std::move(*parsed);
}

asio::awaitable<bool> retry_catalog_request(std::string_view label, std::uint32_t attempt_index,
                                            const CatalogRequestPolicy& policy, std::string_view reason,
                                            std::optional<unsigned> status, platform::Clock& clock) {
    // A max_attempts of 0 still allows one attempt.
    const std::uint32_t attempts = std::max<std::uint32_t>(policy.max_attempts, 1);
    // attempt_index counts from 0; with max_attempts 3, indices 0 and 1 lead to a retry and index
    // 2 returns false, giving three attempts in all.
    if (attempt_index + 1 >= attempts) co_return false;
    const std::uint32_t failed = attempt_index + 1;
    if (status) {
        log_record(Level::Warn, kCatalogLogTarget, "Databricks model discovery catalog request retrying",
                   {{"catalog", label}, {"attempt", failed}, {"max_attempts", attempts}, {"status", *status},
                    {"reason", reason}});
    } else {
        log_record(Level::Warn, kCatalogLogTarget, "Databricks model discovery catalog request retrying",
                   {{"catalog", label}, {"attempt", failed}, {"max_attempts", attempts}, {"reason", reason}});
    }
    // The wait is the same fixed delay before every retry.
    co_await platform::sleep_for(clock, policy.retry_delay);
    co_return true;
}

AgentError classify_catalog_http_error(std::string_view label, unsigned status, std::string_view body,
                                       std::string_view token) {
    std::string excerpt;
    // A token longer than the excerpt size leaves the excerpt empty. This matches the caller
    // reading no error body for such a token.
    if (token.size() <= kCatalogErrorExcerptBytes) {
        std::string redacted;
        if (token.empty()) {
            redacted = body;
        } else {
            // Each whole occurrence is replaced: with token "t0k" and body "a t0k b", the text
            // becomes "a [redacted] b".
            for (std::size_t at = 0;;) {
                const auto hit = body.find(token, at);
                redacted.append(body.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
                if (hit == std::string_view::npos) break;
                redacted += "[redacted]";
                at = hit + token.size();
            }
        }
        excerpt = cut_at_char_boundary(redacted, kCatalogErrorExcerptBytes);
    }
    // Statuses 499 through 599 are labelled transient; this is the same range the retry loop
    // retries.
    const bool transient = status >= 499 && status <= 599;
    return AgentError::llm(std::string(label) + (transient ? " transient" : " failed") + " HTTP " +
                           std::to_string(status) + ": " + excerpt);
}

asio::awaitable<std::expected<json::value, AgentError>> request_catalog_with_retries(platform::HttpClient& client,
                                                                                     std::string url, std::string label,
                                                                                     const platform::SecretString& token,
                                                                                     const CatalogRequestPolicy& policy,
                                                                                     platform::Clock& clock) {
    // The error body is read up to the token's length beyond the excerpt size. A token longer than
    // the excerpt gives 0, so no error body is read at all.
    const std::size_t error_body_limit =
        token.size() > kCatalogErrorExcerptBytes ? 0 : token.size() + kCatalogErrorExcerptBytes;
    for (std::uint32_t index = 0;; ++index) {
        auto attempt =
            co_await platform::with_timeout(clock, policy.attempt_timeout, fetch_catalog_json(client, url, token, error_body_limit));
        std::string_view reason;
        std::optional<unsigned> status;
        AgentError error;
        // An attempt cut off by attempt_timeout is retried like a transient fault.
        if (!attempt) {
            reason = "attempt timeout";
            error = AgentError::llm(label + " request timed out after " + seconds_text(policy.attempt_timeout));
        } else if (*attempt) {
            co_return std::move(**attempt);
        } else {
            const Failure& f = attempt->error();
            switch (f.kind) {
            // A 401 is never retried; it returns as LlmAuth so the discovery run can renew its
            // credential.
            case Failure::Kind::Unauthorized: co_return std::unexpected(AgentError::llm_auth(label + " HTTP 401"));
            case Failure::Kind::Status:
                error = classify_catalog_http_error(label, f.status, f.text, token.expose());
                // Statuses outside 499..599 end the request with the classified error.
                if (f.status < 499 || f.status > 599) co_return std::unexpected(std::move(error));
                reason = "transient status";
                status = f.status;
                break;
            case Failure::Kind::Transport:
                error = AgentError::llm(label + " request failed: " + f.text);
                if (!worth_retrying(f.transport)) co_return std::unexpected(std::move(error));
                reason = "transport error";
                break;
            // Body read failures and unparseable JSON are retried, since they may stem from a cut
            // connection.
            case Failure::Kind::BodyRead:
                error = AgentError::llm(label + " response body read failed: " + f.text);
                reason = "response body error";
                break;
            case Failure::Kind::InvalidJson:
                error = AgentError::llm(label + " response parse failed: " + f.text);
                reason = "invalid JSON response";
                break;
            // An oversized body is not retried.
            case Failure::Kind::TooLarge:
                co_return std::unexpected(
                    AgentError::llm(label + " response exceeded " + std::to_string(kCatalogBodyLimit) + " bytes"));
            }
        }
        // When no attempts remain, the error of the last attempt is returned.
        if (!co_await retry_catalog_request(label, index, policy, reason, status, clock))
            co_return std::unexpected(std::move(error));
    }
}

AgentError catalog_step_error(std::string_view label, const AgentError& error, std::string_view what) {
    const std::string head = std::string(label) + " " + std::string(what) + ": ";
    // Llm and LlmAuth errors keep their kind under the new prefix, so an auth failure stays
    // recognisable to the renewal loop. Other kinds become plain Llm errors holding their
    // formatted text.
    if (error.kind == AgentError::Kind::Llm || error.kind == AgentError::Kind::LlmAuth)
        return AgentError{error.kind, head + error.message};
    return AgentError::llm(head + fmt_agent_error(error));
}

std::string percent_encode_component(std::string_view text) { return platform::percent_encode(text); }

template <class Item>
asio::awaitable<std::expected<std::vector<Item>, AgentError>> fetch_paged_catalog(
    platform::HttpClient& client, std::string host, const CatalogDescriptor<Item>& descriptor,
    const platform::SecretString& token, const CatalogRequestPolicy& policy, platform::Clock& clock) {
    const std::string label(descriptor.label);
    const std::string base = std::string(host) + std::string(descriptor.path);
    std::string url = base + std::string(descriptor.query);
    std::vector<Item> items;
    // Page tokens seen so far; a token that comes back again would loop forever, so it ends the
    // read with an error.
    std::unordered_set<std::string> seen_tokens;
    for (std::size_t pages = 1;; ++pages) {
        auto reply = co_await request_catalog_with_retries(client, url, label, token, policy, clock);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        auto page = descriptor.parse_page(*reply);
        if (!page) co_return std::unexpected(catalog_step_error(label, page.error(), "response parse failed"));
        // Items of each page are appended in page order.
        std::move(page->items.begin(), page->items.end(), std::back_inserter(items));
        if (!page->next_page_token) co_return items;
        const std::string& next = *page->next_page_token;
        if (!seen_tokens.insert(next).second)
            co_return std::unexpected(AgentError::llm(label + " pagination repeated page token " + platform::unicode::debug_quoted(next)));
        // pages counts pages already fetched, so at most kCatalogMaxPages pages are read. A
        // further token at that point is an error rather than a truncated list.
        if (pages == kCatalogMaxPages)
            co_return std::unexpected(
                AgentError::llm(label + " pagination exhausted after " + std::to_string(kCatalogMaxPages) + " pages"));
        // Each later page URL adds the encoded token after the descriptor's fixed query.
        url = base + std::string(descriptor.query) + "&page_token=" + percent_encode_component(next);
    }
}

// Instantiated for the two item types the catalogs use: endpoint entries and model-service
// entries.
template asio::awaitable<std::expected<std::vector<EndpointModel>, AgentError>> fetch_paged_catalog(
    platform::HttpClient&, std::string, const CatalogDescriptor<EndpointModel>&, const platform::SecretString&,
    const CatalogRequestPolicy&, platform::Clock&);
template asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> fetch_paged_catalog(
    platform::HttpClient&, std::string, const CatalogDescriptor<CatalogModel>&, const platform::SecretString&,
    const CatalogRequestPolicy&, platform::Clock&);

}  // namespace zorv::agent
