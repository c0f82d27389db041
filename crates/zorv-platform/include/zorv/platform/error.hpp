// A failure as a value: its display text, wrapped with context as it travels outward.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::platform {

struct Error {
    std::string message;

    // "context: message", the way errors read once they have passed through a few layers.
    [[nodiscard]] Error context(std::string_view what) const& {
        return Error{std::string(what) + ": " + message};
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

}  // namespace zorv::platform
