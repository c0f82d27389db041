// A failure as a value: its display text, wrapped with context as it travels outward.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::platform {

// What a network client says of a failure, for callers that decide by it whether to try again:
// the time limit of connecting (lookup, TCP, TLS) passed, another time limit passed, no connection
// could be made, or the request failed once connected (sending it, or before the answer's head).
// Everything else is Other.
enum class FailureKind : std::uint8_t { Other, ConnectTimeout, Timeout, Connect, Send };

struct Error {
    std::string message;
    FailureKind kind = FailureKind::Other;

    // "context: message", the way errors read once they have passed through a few layers.
    [[nodiscard]] Error context(std::string_view what) const& {
        return Error{std::string(what) + ": " + message, kind};
    }
    [[nodiscard]] Error context(std::string_view what) && {
        message.insert(0, std::string(what) + ": ");
        return std::move(*this);
    }
    friend bool operator==(const Error&, const Error&) = default;
};

inline const std::string& to_string(const Error& e) { return e.message; }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(FailureKind kind, std::string message) {
    return std::unexpected(Error{std::move(message), kind});
}

}  // namespace zorv::platform
