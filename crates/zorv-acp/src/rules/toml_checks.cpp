/*
 * These functions check TOML text around the toml++ reader. `forbidden_control_character` finds,
 * before parsing, the first control byte TOML forbids, with its line and column.
 * `reader_fault_message` runs after a reader check has thrown `TomlReaderFault`; it rescans the
 * top level with `TopLevelScan` for a table header that starts with a character no key can start
 * with. `TopLevelScan` moves one cursor, with line and line-start counters shared by all its skip
 * helpers, over blank lines, comments, headers and key/value lines. It stops with no finding once
 * the text goes past what it can follow. Columns are counted in characters by `column_of`.
 */
#include "rules/toml_checks.hpp"

#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zorv::acp {

namespace unicode = platform::unicode;

// Callers that parse catch this as a `TomlReaderFault`.
void raise_toml_reader_fault(const char* check) { throw TomlReaderFault(check); }

namespace {

// Columns count characters, not bytes: every byte but a UTF-8 continuation byte.
std::size_t column_of(std::string_view text, std::size_t line_start, std::size_t at) {
    // For example, in the line "é=1", the column of '=' is 2: the byte 0xC3 counts, but its
    // continuation byte 0xA9 does not.
    std::size_t column = 1;
    for (std::size_t k = line_start; k < at; ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) ++column;
    return column;
}

}  // namespace

std::optional<std::string> forbidden_control_character(std::string_view text, const std::filesystem::path& path) {
    // Bytes 0x00 to 0x1F other than tab, LF and CR are forbidden, as is 0x7F. Bytes from 0x80 up
    // pass, so UTF-8 text is untouched.
    const auto forbidden = [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f;
    };
    const auto at = static_cast<std::size_t>(std::find_if(text.begin(), text.end(), forbidden) - text.begin());
    if (at == text.size()) return std::nullopt;
    const auto before = text.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return fmt::format("TOML parse error at line {}, column {}: {} holds the control character U+{:04X}, which TOML "
                       "does not allow",
                       line, column_of(text, line_start, at), path.string(), static_cast<unsigned>(static_cast<unsigned char>(text[at])));
}

namespace {

// Where the document's top level holds a table header whose key begins with a character no key can
// begin with: the input that reaches toml++'s own check of it. Asked only once the reader has given up,
// so a misreading here costs a message, never a file.
struct HeaderFault {
    std::size_t line = 1, column = 1;
    char32_t found = 0;
};

class TopLevelScan {
public:
    explicit TopLevelScan(std::string_view text) : t_(text) {}

    // Each pass starts after blank and comment lines. A header line is checked and a key/value
    // line is skipped. The first bad header is returned; a line the scan cannot follow, or the end
    // of the text, returns nothing.
    std::optional<HeaderFault> bad_header_key() {
        while (true) {
            skip_blank_lines();
            if (at_end()) return std::nullopt;
            if (peek() == '[') {
                if (auto fault = header()) return fault;
            } else if (!key_value()) {
                return std::nullopt;  // past what this scan can follow
            }
        }
    }

private:
    // Bare-key characters and the quotes that begin quoted keys. ']' is also accepted, so an empty
    // header like "[]" is not reported by this scan.
    static bool is_key_start(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '"' || c == '\'' || c == ']';
    }

    // A second '[' counts as the array-of-tables opener only when it directly follows the first.
    // In "[ [x]]" it is instead the character found. For "[.a]" the result is column 2, found '.'.
    std::optional<HeaderFault> header() {
        ++i_;
        const bool spaced = skip_spaces();
        if (!at_end() && peek() == '[' && !spaced) {
            ++i_;
            skip_spaces();
        }
        if (at_end() || is_key_start(peek())) {
            skip_to_line_end();
            return std::nullopt;
        }
        return HeaderFault{line_, column_of(t_, line_start_, i_), decode_at(i_)};
    }

    // A key, its '=' and its value, up to the end of the value's last line.
    bool key_value() {
        while (!at_end() && peek() != '=') {
            if (peek() == '\n') return false;
            if (peek() == '"' || peek() == '\'') {
                if (!skip_string()) return false;
            } else {
                ++i_;
            }
        }
        if (at_end()) return false;
        ++i_;
        skip_spaces();
        if (at_end()) return false;
        if (peek() == '"' || peek() == '\'') {
            if (!skip_string()) return false;
        } else if (peek() == '[' || peek() == '{') {
            if (!skip_nested()) return false;
        }
        skip_to_line_end();
        return true;
    }

    // Arrays and inline tables, with the strings and comments inside them.
    bool skip_nested() {
        // '[' and '{' share one depth counter, without pairing them by kind. The scan returns just
        // past the bracket that brings the depth back to zero; a closing bracket at depth zero, or
        // the end of the text, returns false.
        std::size_t depth = 0;
        while (!at_end()) {
            const char c = peek();
            if (c == '"' || c == '\'') {
                if (!skip_string()) return false;
                continue;
            }
            if (c == '#') {
                skip_to_line_end();
                continue;
            }
            // Lines are counted inside multi-line arrays so that later headers report the right
            // line.
            if (c == '\n') ++line_, line_start_ = i_ + 1;
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                if (depth == 0) return false;
                if (--depth == 0) {
                    ++i_;
                    return true;
                }
            }
            ++i_;
        }
        return false;
    }

    // Basic and literal strings, single- and multi-line.
    bool skip_string() {
        const char quote = peek();
        // Three of the same quote open a multi-line string. A backslash skips two bytes only in
        // basic (double-quoted) strings.
        const bool multi = t_.substr(i_, 3) == std::string(3, quote);
        i_ += multi ? 3 : 1;
        while (!at_end()) {
            const char c = peek();
            if (c == '\\' && quote == '"') {
                i_ += 2;
                continue;
            }
            if (c == '\n') {
                // A single-line string that reaches a newline is unterminated, which ends the
                // scan.
                if (!multi) return false;
                ++line_, line_start_ = i_ + 1;
            }
            if (c == quote && (!multi || t_.substr(i_, 3) == std::string(3, quote))) {
                i_ += multi ? 3 : 1;
                // Up to two quotes of the content may stand right before a multi-line closing.
                for (int extra = 0; multi && extra < 2 && !at_end() && peek() == quote; ++extra) ++i_;
                return true;
            }
            ++i_;
        }
        return false;
    }

    void skip_blank_lines() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_, ++line_, line_start_ = i_;
            } else if (c == '#') {
                skip_to_line_end();
            } else {
                return;
            }
        }
    }

    // Reports whether anything was skipped, which `header` uses to tell "[[" from "[ [".
    bool skip_spaces() {
        const std::size_t from = i_;
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
        return i_ != from;
    }

    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++i_;
    }

    // The code point at `at`, for the message.
    char32_t decode_at(std::size_t at) const { return unicode::decode_utf8(t_, at).code_point; }

    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }

    std::string_view t_;
    // `i_` is the byte cursor, `line_` the 1-based line, and `line_start_` the byte offset where
    // that line begins, as `column_of` needs.
    std::size_t i_ = 0, line_ = 1, line_start_ = 0;
};

}  // namespace

// The reader's own check tripped: where, when the scan can tell.
std::string reader_fault_message(std::string_view text, const std::filesystem::path& path) {
    // A printable ASCII character (0x21 to 0x7E) is shown as itself, and anything else as a code
    // point, for example "U+00E9" for 'é'.
    if (const auto fault = TopLevelScan(text).bad_header_key()) {
        const std::string found = fault->found >= 0x21 && fault->found <= 0x7e
                                      ? std::string(1, static_cast<char>(fault->found))
                                      : fmt::format("U+{:04X}", static_cast<std::uint32_t>(fault->found));
        return fmt::format("TOML parse error at line {}, column {}: a table header must begin with a key, found '{}'",
                           fault->line, fault->column, found);
    }
    // When the scan finds no bad header, the message can only name the file.
    return fmt::format("TOML parse error: the TOML reader cannot read {}", path.string());
}

}  // namespace zorv::acp
