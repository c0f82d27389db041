// The parsed form of an expression and the tokens it is read from (private to the expr module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/platform/expr.hpp>

namespace zorv::platform::expr {

enum class Op {
    Add, Sub, Mul, Div, Mod, Pow,
    Eq, Ne, Lt, Gt, Le, Ge,
    And, Or, Not,
    Assign, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign, PowAssign, AndAssign, OrAssign,
};

std::string_view op_text(Op op);

enum class TokenType { Integer, Float, String, True, False, Identifier, Operator, LParen, RParen, Comma, Semicolon, End };

struct Token {
    TokenType type;
    std::size_t offset;     // byte offset in the source
    std::string_view text;  // the source text of the token
    Op op{};                // Operator
    std::int64_t integer{};  // Integer
    double floating{};       // Float
    std::string string{};    // String, unescaped
};

Result<std::vector<Token>> tokenize(std::string_view source);

// A Chain is a run of left-associative operators of one precedence level, `a + b - c`: its operands
// in `children` and the operator between children i and i+1 in `ops[i]`. Kept flat so that a long
// run neither counts as nesting nor recurses when evaluated.
enum class NodeKind { Literal, Variable, Apply, Unary, Binary, Chain, Assign, Tuple, Sequence };

using NodeIndex = std::uint32_t;

struct Node {
    NodeKind kind;
    Op op{};
    Value literal;         // Literal
    std::string name;      // Variable, Apply (the function), Assign (the target)
    std::vector<NodeIndex> children;
    std::vector<Op> ops{};  // Chain
    std::size_t depth = 1;  // height of the subtree rooted here
};

struct Program {
    std::vector<Node> nodes;
    NodeIndex root = 0;
};

Result<Program> parse(std::string_view source);

}  // namespace zorv::platform::expr
