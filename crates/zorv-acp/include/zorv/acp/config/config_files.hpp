// Reading the small text files the configuration names (prompts, settings, goals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv::acp {

struct FileReadError {
    std::string message;     // the operating system's text, e.g. "No such file or directory (os error 2)"
    bool not_found = false;  // the path (or a directory on it) does not exist
};

// The whole file. With `max_bytes`, a regular file larger than that is refused by its size before it
// is read (`too_large` holds the size), and anything else is read up to max_bytes + 1 bytes.
struct FileBytes {
    std::string bytes;
    std::optional<std::uintmax_t> too_large;
};
std::expected<FileBytes, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                        std::optional<std::size_t> max_bytes = std::nullopt);

// The whole file as UTF-8 text; invalid UTF-8 is an error "stream did not contain valid UTF-8".
std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path);

}  // namespace zorv::acp
