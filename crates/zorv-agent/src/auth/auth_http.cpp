/*
 * Sends sign-in requests and reads their replies within fixed limits on memory and time.
 * exchange_sign_in opens a stream under one timeout and returns a failure status at once unless
 * its body is wanted. Otherwise it hands the stream to read_body_bounded with whatever time is
 * left. read_body_bounded caps the body by status, wipes the buffered text and parses it as JSON,
 * keeping the last of repeated names. form_body and form_post build url-encoded POST requests, and
 * reply_error_code and is_invalid_grant read the error member of a parsed reply.
 */
#include <zorv/agent/auth/auth_http.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/secret.hpp>

#include <charconv>

namespace zorv::agent {


namespace {

// The exact length the reply announces, when it announces one that reads as a number.
std::optional<std::uint64_t> announced_length(const platform::HttpHeaders& headers) {
    const auto text = headers.get("Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The whole header must be digits that fit in 64 bits. "12abc" or an overflowing value counts
    // as no announced length, and the per-chunk check below still enforces the cap.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

}  // namespace

boost::asio::awaitable<std::optional<platform::json::value>> read_body_bounded(platform::HttpStream response) {
    // The cap is chosen from the status alone: kSuccessBodyCap for 2xx, kOtherBodyCap for every
    // other status.
    const std::size_t cap = response.status() >= 200 && response.status() <= 299 ? kSuccessBodyCap : kOtherBodyCap;
    // An announced length over the cap fails before any chunk is read.
    if (const auto length = announced_length(response.headers()); length && *length > cap) co_return std::nullopt;
    // The replies carry tokens: the text is wiped however the read ends.
    struct WipedText {
        std::string text;
        ~WipedText() { platform::wipe(text); }
    } buffer;
    buffer.text.reserve(std::min<std::size_t>(cap, 16 * 1024));
    for (;;) {
        auto piece = co_await response.next_chunk();
        // An empty outer optional is a read failure; an empty inner one marks the end of the body.
        if (!piece) co_return std::nullopt;
        if (!*piece) break;
        // The test compares against cap minus what is held, which cannot wrap because the buffer
        // never exceeds cap. A chunk that would push past the cap fails the whole read.
        const bool over = (*piece)->size() > cap - buffer.text.size();
        if (!over) buffer.text += **piece;
        // Each chunk is wiped after the copy, whether or not it was kept.
        platform::wipe(**piece);
        if (over) co_return std::nullopt;
    }
    // Peers read these replies as plain JSON values, which keep the last of repeated names.
    platform::json::ReadOptions options;
    options.duplicates_last_wins = true;
    auto value = platform::json::parse(buffer.text, options);
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

boost::asio::awaitable<std::optional<SignInReply>> exchange_sign_in(platform::HttpClient& client,
                                                                   platform::HttpRequest request,
                                                                   std::chrono::milliseconds timeout,
                                                                   bool read_failure_bodies) {
    auto& clock = platform::system_clock();
    const auto started = clock.now();
    request.timeout = timeout;
    auto stream = co_await client.open_stream(std::move(request), timeout);
    if (!stream) co_return std::nullopt;
    SignInReply reply;
    reply.status = stream->status();
    const bool success = reply.status >= 200 && reply.status <= 299;
    // A failure reply comes back with only its status unless the caller asked for failure bodies.
    if (!success && !read_failure_bodies) co_return reply;
    // The limit covers the whole exchange: the body gets what is left of it.
    const auto spent = clock.now() - started;
    // Time spent opening the stream is taken off the body's share; when all of it is used, the
    // body read gets zero time.
    const auto left = spent >= timeout ? platform::Clock::duration::zero() : platform::Clock::duration(timeout) - spent;
    auto body = co_await platform::with_timeout(clock, left, read_body_bounded(std::move(*stream)));
    // A body that fails, overflows its cap, is not JSON or runs out of time leaves reply.body
    // empty, and the status is still returned.
    if (body) reply.body = std::move(*body);
    co_return reply;
}

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Fields are joined with '&' in the given order; an empty list gives an empty body.
        if (!out.empty()) out += '&';
        out += platform::percent_encode(name);
        out += '=';
        out += platform::percent_encode(value);
    }
    return out;
}

platform::HttpRequest form_post(std::string url, std::string body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
    return request;
}

std::optional<std::string_view> reply_error_code(const std::optional<platform::json::value>& body) {
    if (!body) return std::nullopt;
    const auto* object = body->if_object();
    if (!object) return std::nullopt;
    const auto it = object->find("error");
    if (it == object->end()) return std::nullopt;
    // The view points into body, so it stays valid only while that value lives. Both a string
    // error and an object error with a string code are accepted.
    if (const auto* text = it->value().if_string()) return std::string_view(*text);
    if (const auto* inner = it->value().if_object()) {
        const auto code = inner->find("code");
        if (code != inner->end())
            if (const auto* text = code->value().if_string()) return std::string_view(*text);
    }
    return std::nullopt;
}

bool is_invalid_grant(const std::optional<platform::json::value>& body) {
    const auto* object = body ? body->if_object() : nullptr;
    const auto* error = object ? object->if_contains("error") : nullptr;
    // Unlike reply_error_code, only a top-level string error counts here; an object error whose
    // code is invalid_grant does not.
    return error && error->is_string() && error->get_string() == "invalid_grant";
}

}  // namespace zorv::agent
