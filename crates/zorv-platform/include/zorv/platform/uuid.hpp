// UUIDs: random version 4 and the 36-character hyphenated text form.
#pragma once

#include <zorv/platform/error.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::platform {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random version-4 UUID from the secure random source.
    static Result<Uuid> v4();
    // The hyphenated form, either case.
    static Result<Uuid> parse(std::string_view text);
    // Lower-case hyphenated, 36 characters.
    [[nodiscard]] std::string to_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new random version-4 UUID as lower-case hyphenated text. Aborts if the OS random source fails,
// which is not recoverable for anything that needs unique ids.
std::string new_uuid_v4();

}  // namespace zorv::platform
