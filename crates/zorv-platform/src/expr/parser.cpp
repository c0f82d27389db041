// Precedence-climbing parser from tokens to the immutable node array of a Program.
#include <algorithm>
#include <fmt/format.h>

#include "program.hpp"

namespace zorv::platform::expr {

namespace {

// Evaluates expr once; on failure it returns the error from the enclosing function, otherwise it
// declares var as the NodeIndex. Because it declares a variable, it can only be used as a
// statement.
#define ZORV_EXPR_TRY(var, expr)                                                  \
    auto var##_result = (expr);                                                   \
    if (!var##_result) return std::unexpected(std::move(var##_result.error()));   \
    NodeIndex var = *var##_result

// Shared by both depth limits: the node height check in add and the recursion counter kept by
// Nesting.
std::string nesting_error() { return fmt::format("expression nested too deeply (max {} levels)", kMaxNesting); }

// Left-associative binary levels; a higher number binds tighter.
constexpr int kTightestBinary = 5;
// Any operator not listed gets 0, which matches no level from 1 to 5, so parse_binary never
// consumes it. This covers Pow, Not and the assignments. In `a < b + c`, the level-3 loop sees Lt
// and parses its right operand at level 4, which takes all of `b + c`.
int binary_precedence(Op op) {
    switch (op) {
        case Op::Or: return 1;
        case Op::And: return 2;
        case Op::Eq: case Op::Ne: case Op::Lt: case Op::Gt: case Op::Le: case Op::Ge: return 3;
        case Op::Add: case Op::Sub: return 4;
        case Op::Mul: case Op::Div: case Op::Mod: return 5;
        default: return 0;
    }
}

bool is_assignment(Op op) {
    switch (op) {
        case Op::Assign: case Op::AddAssign: case Op::SubAssign: case Op::MulAssign: case Op::DivAssign:
        case Op::ModAssign: case Op::PowAssign: case Op::AndAssign: case Op::OrAssign: return true;
        default: return false;
    }
}

// Lists the tokens that can begin a primary, for the call lookahead. Operators are not in it, so
// `f -x` is the subtraction f - x, not f applied to -x.
bool starts_operand(TokenType t) {
    switch (t) {
        case TokenType::Integer: case TokenType::Float: case TokenType::String: case TokenType::True:
        case TokenType::False: case TokenType::Identifier: case TokenType::LParen: return true;
        default: return false;
    }
}

// Single use: run moves program_ out, so a second run would start from an emptied Program.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // A stream holding only End is rejected up front. After the top-level sequence, any leftover
    // token, such as a stray ')', is reported as unexpected.
    Result<Program> run() {
        if (peek().type == TokenType::End) return fail("empty expression");
        ZORV_EXPR_TRY(root, parse_sequence());
        if (peek().type != TokenType::End) return unexpected();
        program_.root = root;
        return std::move(program_);
    }

private:
    // Counts the parser's own recursion, which parentheses and prefixes drive without adding nodes.
    struct Nesting {
        Parser& p;
        // The destructor decrements on every exit, including the early returns from ZORV_EXPR_TRY.
        // too_deep is tested after the increment, so kMaxNesting levels are allowed and the next
        // one fails.
        explicit Nesting(Parser& parser) : p(parser) { ++p.nesting_; }
        ~Nesting() { --p.nesting_; }
        bool too_deep() const { return p.nesting_ > kMaxNesting; }
    };

    // Clamps to the last token, so lookahead past the end keeps returning that token (End when the
    // stream ends with End). It assumes tokens_ is non-empty.
    const Token& peek(std::size_t ahead = 0) const {
        return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
    }
    bool at_op(Op op) const { return peek().type == TokenType::Operator && peek().op == op; }

    std::unexpected<Error> unexpected() const {
        const Token& t = peek();
        if (t.type == TokenType::End) return fail("unexpected end of expression");
        return fail(fmt::format("unexpected '{}' at offset {}", t.text, t.offset));
    }

    // A node's depth is 1 plus the deepest child, so a literal is 1 and `1+2` is 2. The limit is
    // checked before push_back, so a rejected node is never stored. Children always have smaller
    // indices, because they are added first.
    Result<NodeIndex> add(Node node) {
        std::size_t child_depth = 0;
        for (NodeIndex c : node.children) child_depth = std::max(child_depth, program_.nodes[c].depth);
        node.depth = child_depth + 1;
        if (node.depth > kMaxNesting) return fail(nesting_error());
        program_.nodes.push_back(std::move(node));
        return static_cast<NodeIndex>(program_.nodes.size() - 1);
    }

    Result<NodeIndex> literal(Value v) { return add(Node{NodeKind::Literal, {}, std::move(v), {}, {}}); }

    // tuple (';' tuple)* [';']
    Result<NodeIndex> parse_sequence() {
        // A lone tuple is returned without a Sequence wrapper. A trailing ';' before End or ')'
        // adds an empty literal, so `a;` becomes Sequence[a, ()].
        ZORV_EXPR_TRY(first, parse_tuple());
        if (peek().type != TokenType::Semicolon) return first;
        std::vector<NodeIndex> parts{first};
        while (peek().type == TokenType::Semicolon) {
            ++pos_;
            if (peek().type == TokenType::End || peek().type == TokenType::RParen) {
                ZORV_EXPR_TRY(empty, literal(Value::empty()));
                parts.push_back(empty);
                break;
            }
            ZORV_EXPR_TRY(part, parse_tuple());
            parts.push_back(part);
        }
        return add(Node{NodeKind::Sequence, {}, {}, {}, std::move(parts)});
    }

    // assignment (',' assignment)*
    Result<NodeIndex> parse_tuple() {
        ZORV_EXPR_TRY(first, parse_assignment());
        if (peek().type != TokenType::Comma) return first;
        std::vector<NodeIndex> items{first};
        while (peek().type == TokenType::Comma) {
            ++pos_;
            ZORV_EXPR_TRY(item, parse_assignment());
            items.push_back(item);
        }
        return add(Node{NodeKind::Tuple, {}, {}, {}, std::move(items)});
    }

    // binary [assign-op assignment]
    Result<NodeIndex> parse_assignment() {
        // The target is parsed as a full binary expression and only then checked. `f x = 1` fails
        // because an Apply node is not a Variable, while `(a) = 1` passes because parentheses
        // return the inner node itself.
        ZORV_EXPR_TRY(target, parse_binary(1));
        if (peek().type != TokenType::Operator || !is_assignment(peek().op)) return target;
        const Token& op = peek();
        if (program_.nodes[target].kind != NodeKind::Variable) {
            return fail(fmt::format("left side of '{}' at offset {} must be a variable name", op.text, op.offset));
        }
        Op which = op.op;
        ++pos_;
        // add only checks height after the children return, so the chain `a = b = c = …` would
        // recurse without bound before any check. The counter stops it before recursing.
        Nesting n(*this);
        if (n.too_deep()) return fail(nesting_error());
        ZORV_EXPR_TRY(value, parse_assignment());
        // The name is copied out of the Variable node, which stays in nodes but is not a child of
        // the Assign node.
        std::string name = program_.nodes[target].name;
        return add(Node{NodeKind::Assign, which, {}, std::move(name), {value}});
    }

    // One Chain node per run of operators of one level, so `1+1+…+1` is wide, not deep.
    Result<NodeIndex> parse_binary(int level) {
        // Recursion here is at most five levels per operand, so it needs no Nesting. At level 4,
        // `1 - 2 * 3 + 4` gives operands [1, Chain(2*3), 4] and ops [Sub, Add].
        if (level > kTightestBinary) return parse_unary();
        ZORV_EXPR_TRY(first, parse_binary(level + 1));
        std::vector<NodeIndex> operands{first};
        std::vector<Op> ops;
        while (peek().type == TokenType::Operator && binary_precedence(peek().op) == level) {
            ops.push_back(peek().op);
            ++pos_;
            ZORV_EXPR_TRY(operand, parse_binary(level + 1));
            operands.push_back(operand);
        }
        if (ops.empty()) return first;
        return add(Node{NodeKind::Chain, {}, {}, {}, std::move(operands), std::move(ops)});
    }

    // Prefix '-' and '!' nest to the right (`--x`, `-!x`) and bind looser than '^': `-2^2` is
    // Unary(Sub, 2^2).
    Result<NodeIndex> parse_unary() {
        if (at_op(Op::Sub) || at_op(Op::Not)) {
            Op op = peek().op;
            ++pos_;
            Nesting n(*this);
            if (n.too_deep()) return fail(nesting_error());
            ZORV_EXPR_TRY(operand, parse_unary());
            return add(Node{NodeKind::Unary, op, {}, {}, {operand}});
        }
        return parse_power();
    }

    // application ['^' unary]; the exponent may itself be a power, so '^' groups to the right.
    Result<NodeIndex> parse_power() {
        // The base is a whole application, so `f x ^ 2` is (f x)^2. The exponent goes through
        // parse_unary, which allows `2^-1` and makes `2^3^2` equal 2^(3^2).
        ZORV_EXPR_TRY(base, parse_application());
        if (!at_op(Op::Pow)) return base;
        ++pos_;
        Nesting n(*this);
        if (n.too_deep()) return fail(nesting_error());
        ZORV_EXPR_TRY(exponent, parse_unary());
        return add(Node{NodeKind::Binary, Op::Pow, {}, {}, {base, exponent}});
    }

    // A name directly followed by an operand is a call: `f x`, `f (a, b)`, `f g x` = f(g(x)).
    Result<NodeIndex> parse_application() {
        // The argument is a single application or primary, so `f x + 1` is (f x) + 1 and `f (a,
        // b)` passes one Tuple node.
        if (peek().type == TokenType::Identifier && starts_operand(peek(1).type)) {
            std::string name(peek().text);
            ++pos_;
            Nesting n(*this);
            if (n.too_deep()) return fail(nesting_error());
            ZORV_EXPR_TRY(argument, parse_application());
            return add(Node{NodeKind::Apply, {}, {}, std::move(name), {argument}});
        }
        return parse_primary();
    }

    // t stays valid after ++pos_ because tokens_ is never modified. Parentheses add no node of
    // their own: `(a)` returns a's index, and `()` is the empty value.
    Result<NodeIndex> parse_primary() {
        const Token& t = peek();
        switch (t.type) {
            case TokenType::Integer: ++pos_; return literal(Value::integer(t.integer));
            case TokenType::Float: ++pos_; return literal(Value::floating(t.floating));
            case TokenType::String: ++pos_; return literal(Value::string(t.string));
            case TokenType::True: ++pos_; return literal(Value::boolean(true));
            case TokenType::False: ++pos_; return literal(Value::boolean(false));
            case TokenType::Identifier:
                ++pos_;
                return add(Node{NodeKind::Variable, {}, {}, std::string(t.text), {}});
            case TokenType::LParen: {
                std::size_t open = t.offset;
                ++pos_;
                if (peek().type == TokenType::RParen) {
                    ++pos_;
                    return literal(Value::empty());
                }
                // Parentheses add no nodes, so `((((1))))` has depth 1 but recurses deeply. Only
                // this counter bounds that recursion.
                Nesting n(*this);
                if (n.too_deep()) return fail(nesting_error());
                ZORV_EXPR_TRY(inner, parse_sequence());
                if (peek().type != TokenType::RParen) {
                    if (peek().type == TokenType::End) {
                        return fail(fmt::format("missing ')' for '(' at offset {}", open));
                    }
                    return unexpected();
                }
                ++pos_;
                return inner;
            }
            default: return unexpected();
        }
    }

    std::vector<Token> tokens_;
    // Index of the next unread token. peek clamps it, so it may run past the end safely.
    std::size_t pos_ = 0;
    std::size_t nesting_ = 0;
    Program program_;
};

#undef ZORV_EXPR_TRY

}  // namespace

// Errors from tokenizing are passed through unchanged, and nothing is parsed.
Result<Program> parse(std::string_view source) {
    auto tokens = tokenize(source);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Parser(std::move(*tokens)).run();
}

}  // namespace zorv::platform::expr
