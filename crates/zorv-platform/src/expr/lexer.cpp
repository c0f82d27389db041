// Splits expression text into tokens.
#include <charconv>
#include <fmt/format.h>
#include <system_error>

#include "program.hpp"

namespace zorv::platform::expr {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Printable ASCII is shown as-is and any other byte as \x and two hex digits, which keeps error
// messages readable.
std::string describe_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string(1, c);
    return fmt::format("\\x{:02x}", u);
}

struct OpSpelling {
    std::string_view text;
    Op op;
};

// Longest spellings first, so "&&=" wins over "&&" and "<=" over "<".
constexpr OpSpelling kOperators[] = {
    {"&&=", Op::AndAssign}, {"||=", Op::OrAssign},
    {"+=", Op::AddAssign}, {"-=", Op::SubAssign}, {"*=", Op::MulAssign}, {"/=", Op::DivAssign},
    {"%=", Op::ModAssign}, {"^=", Op::PowAssign}, {"==", Op::Eq}, {"!=", Op::Ne}, {"<=", Op::Le},
    {">=", Op::Ge}, {"&&", Op::And}, {"||", Op::Or},
    {"+", Op::Add}, {"-", Op::Sub}, {"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}, {"^", Op::Pow},
    {"<", Op::Lt}, {">", Op::Gt}, {"!", Op::Not}, {"=", Op::Assign},
};

// Reads digits, then an optional fraction that needs a digit after the dot, then an optional
// exponent that needs a digit after the e and its sign; "1.5e3" lexes as a float and "42" as an
// integer.
Result<Token> lex_number(std::string_view src, std::size_t start) {
    std::size_t i = start;
    while (i < src.size() && is_digit(src[i])) ++i;
    bool is_float = false;
    // In "1." the dot is not taken here, and the trailing-character check below then rejects the
    // text as an invalid number.
    if (i + 1 < src.size() && src[i] == '.' && is_digit(src[i + 1])) {
        is_float = true;
        i += 1;
        while (i < src.size() && is_digit(src[i])) ++i;
    }
    // When no digit follows, the 'e' stays unconsumed, and the trailing-character check rejects
    // input such as "1e".
    if (i < src.size() && (src[i] == 'e' || src[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < src.size() && (src[j] == '+' || src[j] == '-')) ++j;
        if (j < src.size() && is_digit(src[j])) {
            is_float = true;
            i = j;
            while (i < src.size() && is_digit(src[i])) ++i;
        }
    }
    // "12abc" is a mistake, not the number 12 applied to abc.
    if (i < src.size() && (is_ident_char(src[i]) || src[i] == '.')) {
        std::size_t end = i;
        while (end < src.size() && (is_ident_char(src[end]) || src[end] == '.')) ++end;
        // The message quotes the whole run of identifier characters and dots, not just the digits.
        return fail(fmt::format("invalid number '{}' at offset {}", src.substr(start, end - start), start));
    }
    std::string_view text = src.substr(start, i - start);
    Token t{is_float ? TokenType::Float : TokenType::Integer, start, text};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Fills either t.integer or t.floating; "99999999999999999999" does not fit an int64 and is
    // reported as out of range.
    std::from_chars_result r = is_float ? std::from_chars(first, last, t.floating) : std::from_chars(first, last, t.integer);
    if (r.ec == std::errc::result_out_of_range) {
        return fail(fmt::format("number '{}' out of range at offset {}", text, start));
    }
    // Any other failure, or text that is not consumed in full, counts as an invalid number.
    if (r.ec != std::errc{} || r.ptr != last) {
        return fail(fmt::format("invalid number '{}' at offset {}", text, start));
    }
    return t;
}

Result<Token> lex_string(std::string_view src, std::size_t start) {
    Token t{TokenType::String, start, {}};
    std::size_t i = start + 1;
    while (i < src.size()) {
        char c = src[i];
        if (c == '"') {
            t.text = src.substr(start, i + 1 - start);
            return t;
        }
        if (c == '\\') {
            // A backslash at the very end of the input breaks out of the loop and is reported as
            // an unterminated string.
            if (i + 1 >= src.size()) break;
            char e = src[i + 1];
            switch (e) {
                case '"': t.string += '"'; break;
                case '\\': t.string += '\\'; break;
                case 'n': t.string += '\n'; break;
                case 't': t.string += '\t'; break;
                case 'r': t.string += '\r'; break;
                default:
                    return fail(fmt::format("unknown escape sequence '\\{}' at offset {}", describe_char(e), i));
            }
            i += 2;
            continue;
        }
        t.string += c;
        ++i;
    }
    return fail(fmt::format("unterminated string starting at offset {}", start));
}

}  // namespace

// Returns the first spelling in kOperators that matches op, or "?" when op has no entry.
std::string_view op_text(Op op) {
    for (const auto& s : kOperators) {
        if (s.op == op) return s.text;
    }
    return "?";
}

// Scans left to right and skips ASCII whitespace, and each branch consumes one whole token; the
// list always ends with an End token whose offset is the source length, even for empty input.
Result<std::vector<Token>> tokenize(std::string_view src) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (is_digit(c)) {
            auto t = lex_number(src, i);
            if (!t) return std::unexpected(std::move(t.error()));
            i += t->text.size();
            tokens.push_back(std::move(*t));
            continue;
        }
        if (c == '"') {
            auto t = lex_string(src, i);
            if (!t) return std::unexpected(std::move(t.error()));
            i += t->text.size();
            tokens.push_back(std::move(*t));
            continue;
        }
        if (is_ident_start(c)) {
            std::size_t end = i + 1;
            while (end < src.size() && is_ident_char(src[end])) ++end;
            std::string_view word = src.substr(i, end - i);
            // true and false become literal tokens, and every other word is an identifier.
            TokenType type = word == "true" ? TokenType::True : word == "false" ? TokenType::False : TokenType::Identifier;
            tokens.push_back(Token{type, i, word});
            i = end;
            continue;
        }
        // End stands for "not punctuation" here; the real End token is added only after the loop.
        TokenType punct = c == '(' ? TokenType::LParen
                        : c == ')' ? TokenType::RParen
                        : c == ',' ? TokenType::Comma
                        : c == ';' ? TokenType::Semicolon
                                   : TokenType::End;
        if (punct != TokenType::End) {
            tokens.push_back(Token{punct, i, src.substr(i, 1)});
            ++i;
            continue;
        }
        bool matched = false;
        for (const auto& s : kOperators) {
            // Spellings are tried in table order, so the first match is the longest: "<=" lexes as
            // one Le token, never as Lt followed by Assign.
            if (src.substr(i).starts_with(s.text)) {
                Token t{TokenType::Operator, i, src.substr(i, s.text.size())};
                t.op = s.op;
                tokens.push_back(std::move(t));
                i += s.text.size();
                matched = true;
                break;
            }
        }
        // Any character that starts no token, such as '@', stops tokenizing with its offset.
        if (!matched) return fail(fmt::format("unexpected character '{}' at offset {}", describe_char(c), i));
    }
    tokens.push_back(Token{TokenType::End, src.size(), {}});
    return tokens;
}

}  // namespace zorv::platform::expr
