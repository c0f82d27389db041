// The HTTP side of sign-in: every reply of a sign-in service is read within a size cap as one JSON
// value, under a limit on the whole exchange; form bodies for token requests.
#pragma once

#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

inline constexpr std::size_t kSuccessBodyCap = 1024 * 1024;  // replies with a 2xx status
inline constexpr std::size_t kOtherBodyCap = 16 * 1024;      // every other reply

// The body as one JSON value, or none when it is over the cap for its status (an announced length
// over the cap is refused before reading), cannot be read or is not one JSON text.
boost::asio::awaitable<std::optional<platform::json::value>> read_body_bounded(platform::HttpStream response);

struct SignInReply {
    unsigned status = 0;
    std::optional<platform::json::value> body;  // read_body_bounded's value
};

// Sends `request` and reads its reply, all within `timeout`; none when no reply came (connection,
// TLS or time limit). With `read_failure_bodies` false, a reply outside 2xx is not read.
boost::asio::awaitable<std::optional<SignInReply>> exchange_sign_in(platform::HttpClient& client,
                                                                   platform::HttpRequest request,
                                                                   std::chrono::milliseconds timeout,
                                                                   bool read_failure_bodies = true);

// application/x-www-form-urlencoded, fields in the given order, every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);
// A POST of `body` as a form to `url`.
platform::HttpRequest form_post(std::string url, std::string body);

// The error code of a JSON reply: `error` when it is a string, or `error.code` when `error` is an
// object whose `code` is a string.
std::optional<std::string_view> reply_error_code(const std::optional<platform::json::value>& body);
// A JSON object whose `error` is the string "invalid_grant": the OAuth server refused the grant.
bool is_invalid_grant(const std::optional<platform::json::value>& body);

}  // namespace zorv::agent
