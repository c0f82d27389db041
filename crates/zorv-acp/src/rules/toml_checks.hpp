// What this crate checks of a TOML text around the TOML reader (toml++, through toml_reader.hpp):
// what TOML forbids outright, checked before reading, and where a text that tripped one of the
// reader's own checks went wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorv::acp {

// One of the reader's own checks failed (toml_reader.hpp raises them as this).
struct TomlReaderFault : std::logic_error {
    using std::logic_error::logic_error;
};
// Throws TomlReaderFault. Inside the reader's noexcept functions that still ends the process, as the
// assertion would; everywhere else the parse fails with it.
[[noreturn]] void raise_toml_reader_fault(const char* check);

// TOML allows no control character but tab and the line ends; the reader is not trusted with them
// (a NUL in a table header trips one of its assertions). The first one, with its line and column.
std::optional<std::string> forbidden_control_character(std::string_view text, const std::filesystem::path& path);

// The message for a text that tripped one of the reader's checks: a table header without a key, with
// its place, when the text has one; else one that names the file.
std::string reader_fault_message(std::string_view text, const std::filesystem::path& path);

}  // namespace zorv::acp
