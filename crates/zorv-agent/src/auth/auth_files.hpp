// File helpers the sign-in units share: the home directory and bounded reads of small files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv::agent::detail {

// $HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_directory();

// The whole file, when it is a regular file of at most `cap` bytes; links are not followed, and a
// file that cannot be opened or read is none.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t cap);

}  // namespace zorv::agent::detail
