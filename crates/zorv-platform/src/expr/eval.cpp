// Evaluation of a parsed expression against a read-only context.
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "program.hpp"

namespace zorv::platform::expr {

namespace {

// Integer and Float are the only numeric kinds; an operation on one of each is computed in double.
bool is_number(const Value& v) { return v.kind() == ValueKind::Integer || v.kind() == ValueKind::Float; }

// Callers check is_number first, because kinds other than Integer and Float are not handled here.
double to_double(const Value& v) {
    if (const auto* i = v.as_integer()) return static_cast<double>(*i);
    return *v.as_float();
}

std::unexpected<Error> type_error(Op op, const Value& a, const Value& b) {
    return fail(fmt::format("operator '{}' cannot be applied to {} and {}", op_text(op), to_string(a.kind()),
                            to_string(b.kind())));
}

std::unexpected<Error> type_error(Op op, const Value& a) {
    return fail(fmt::format("operator '{}' cannot be applied to {}", op_text(op), to_string(a.kind())));
}

std::unexpected<Error> overflow(Op op) { return fail(fmt::format("integer overflow in '{}'", op_text(op))); }

// Exponentiation by squaring with an overflow check on every multiply: for 3^5 the result becomes
// 3 and base 9, then base becomes 81, then the result becomes 243; exponent 0 gives 1, 0^0
// included.
std::optional<std::int64_t> checked_pow(std::int64_t base, std::int64_t exponent) {
    std::int64_t result = 1;
    while (exponent > 0) {
        if ((exponent & 1) && __builtin_mul_overflow(result, base, &result)) return std::nullopt;
        exponent >>= 1;
        // Squaring overflows only if a later factor would make the result overflow too.
        if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
    }
    return result;
}

// Division truncates toward zero and % takes the sign of the dividend, so -7/2 is -3 and -7%2 is
// -1.
Result<Value> integer_arithmetic(Op op, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    switch (op) {
        case Op::Add: if (__builtin_add_overflow(a, b, &r)) return overflow(op); return Value::integer(r);
        case Op::Sub: if (__builtin_sub_overflow(a, b, &r)) return overflow(op); return Value::integer(r);
        case Op::Mul: if (__builtin_mul_overflow(a, b, &r)) return overflow(op); return Value::integer(r);
        case Op::Div:
            if (b == 0) return fail("division by zero");
            // INT64_MIN / -1 would exceed INT64_MAX.
            if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return overflow(op);
            return Value::integer(a / b);
        case Op::Mod:
            if (b == 0) return fail("modulo by zero");
            if (b == -1) return Value::integer(0);  // also keeps INT64_MIN % -1 defined
            return Value::integer(a % b);
        case Op::Pow: {
            // A negative exponent leaves the integers behind, so 2 ^ -1 yields the float 0.5.
            if (b < 0) return Value::floating(std::pow(static_cast<double>(a), static_cast<double>(b)));
            auto p = checked_pow(a, b);
            if (!p) return overflow(op);
            return Value::integer(*p);
        }
        default: return fail("internal error: not an arithmetic operator");
    }
}

Result<Value> arithmetic(Op op, const Value& a, const Value& b) {
    // Only + joins two strings; any other operator on strings ends in the type error below.
    if (op == Op::Add && a.kind() == ValueKind::String && b.kind() == ValueKind::String) {
        return Value::string(*a.as_string() + *b.as_string());
    }
    if (!is_number(a) || !is_number(b)) return type_error(op, a, b);
    if (a.kind() == ValueKind::Integer && b.kind() == ValueKind::Integer) {
        return integer_arithmetic(op, *a.as_integer(), *b.as_integer());
    }
    // One float operand makes the whole operation floating, so 1 + 2.5 gives the float 3.5.
    double x = to_double(a), y = to_double(b);
    switch (op) {
        case Op::Add: return Value::floating(x + y);
        case Op::Sub: return Value::floating(x - y);
        case Op::Mul: return Value::floating(x * y);
        case Op::Div: return Value::floating(x / y);
        case Op::Mod: return Value::floating(std::fmod(x, y));
        case Op::Pow: return Value::floating(std::pow(x, y));
        default: return fail("internal error: not an arithmetic operator");
    }
}

// Numbers compare by value whatever their kind; other values only with their own kind.
Result<Value> comparison(Op op, const Value& a, const Value& b) {
    // The ordering operators need two numbers or two strings, while == and != also accept any two
    // values of the same kind.
    bool ordering = op != Op::Eq && op != Op::Ne;
    int c = 0;  // <0, 0, >0
    bool equal = false;
    if (is_number(a) && is_number(b)) {
        if (a.kind() == ValueKind::Integer && b.kind() == ValueKind::Integer) {
            // Two integers are compared directly instead of through double, so large values keep
            // their exact order.
            auto x = *a.as_integer(), y = *b.as_integer();
            c = x < y ? -1 : x > y ? 1 : 0;
            equal = x == y;
        } else {
            double x = to_double(a), y = to_double(b);
            // NaN is unordered: every ordering test on it is false.
            if (std::isnan(x) || std::isnan(y)) return Value::boolean(op == Op::Ne);
            c = x < y ? -1 : x > y ? 1 : 0;
            equal = x == y;
        }
    } else if (a.kind() == ValueKind::String && b.kind() == ValueKind::String) {
        // std::string::compare orders the strings byte by byte.
        c = a.as_string()->compare(*b.as_string());
        equal = c == 0;
    } else if (!ordering && a.kind() == b.kind()) {
        // Same-kind values other than numbers and strings, such as booleans, use Value's own ==;
        // values of different kinds, such as true == 1, are a type error.
        equal = a == b;
    } else {
        return type_error(op, a, b);
    }
    switch (op) {
        case Op::Eq: return Value::boolean(equal);
        case Op::Ne: return Value::boolean(!equal);
        case Op::Lt: return Value::boolean(c < 0);
        case Op::Gt: return Value::boolean(c > 0);
        case Op::Le: return Value::boolean(c <= 0);
        case Op::Ge: return Value::boolean(c >= 0);
        default: return fail("internal error: not a comparison operator");
    }
}

// Evaluates a Program's node array recursively from a given index; it holds only references, so it
// must not outlive the Program or Context it was built with.
class Evaluator {
public:
    Evaluator(const Program& program, const Context& context) : program_(program), context_(context) {}

    // An error returns as soon as any child fails, and the recursion depth follows the depth of
    // the tree.
    Result<Value> eval(NodeIndex index) const {
        const Node& node = program_.nodes[index];
        switch (node.kind) {
            case NodeKind::Literal: return node.literal;
            case NodeKind::Variable: {
                if (const Value* v = context_.variable(node.name)) return *v;
                return fail(fmt::format("unknown variable '{}'", node.name));
            }
            case NodeKind::Apply: return apply(node);
            case NodeKind::Unary: return unary(node);
            case NodeKind::Binary: return binary(node.op, node.children[0], node.children[1]);
            case NodeKind::Chain: return chain(node);
            // Assignment nodes come from the parser, but evaluating one always fails.
            case NodeKind::Assign:
                return fail(fmt::format("cannot assign to '{}' with '{}': variables are read-only", node.name,
                                        op_text(node.op)));
            // Children are evaluated left to right, and the first failure is returned in place of
            // the tuple.
            case NodeKind::Tuple: {
                Value::Tuple items;
                items.reserve(node.children.size());
                for (NodeIndex c : node.children) {
                    auto v = eval(c);
                    if (!v) return v;
                    items.push_back(std::move(*v));
                }
                return Value::tuple(std::move(items));
            }
            // Gives the value of the last child, or a default-constructed Value when there are no
            // children.
            case NodeKind::Sequence: {
                Value last;
                for (NodeIndex c : node.children) {
                    auto v = eval(c);
                    if (!v) return v;
                    last = std::move(*v);
                }
                return last;
            }
        }
        return fail("internal error: unknown node");
    }

private:
    // The function is looked up before its argument is evaluated, so an unknown function is
    // reported without evaluating the argument.
    Result<Value> apply(const Node& node) const {
        const Function* f = context_.function(node.name);
        if (!f) return fail(fmt::format("unknown function '{}'", node.name));
        auto argument = eval(node.children[0]);
        if (!argument) return argument;
        return (*f)(*argument);
    }

    Result<Value> unary(const Node& node) const {
        auto v = eval(node.children[0]);
        if (!v) return v;
        // Any unary operator other than Not is treated as negation.
        if (node.op == Op::Not) {
            if (const bool* b = v->as_boolean()) return Value::boolean(!*b);
            return type_error(node.op, *v);
        }
        if (const auto* i = v->as_integer()) {
            // Negating INT64_MIN would exceed INT64_MAX.
            if (*i == std::numeric_limits<std::int64_t>::min()) return overflow(node.op);
            return Value::integer(-*i);
        }
        if (const double* d = v->as_float()) return Value::floating(-*d);
        return type_error(node.op, *v);
    }

    Result<Value> binary(Op op, NodeIndex left, NodeIndex right) const {
        auto a = eval(left);
        if (!a) return a;
        return combine(op, std::move(*a), right);
    }

    // Left to right: `a - b + c` is `(a - b) + c`.
    Result<Value> chain(const Node& node) const {
        // node.ops[i] joins children[i] and children[i+1], so there is one more child than
        // operator; the loop stops at the first error, and that error becomes the result.
        auto acc = eval(node.children[0]);
        for (std::size_t i = 0; acc && i < node.ops.size(); ++i) acc = combine(node.ops[i], std::move(*acc), node.children[i + 1]);
        return acc;
    }

    // `a op right`, evaluating `right` only when `op` needs it.
    Result<Value> combine(Op op, Value a, NodeIndex right) const {
        // Both sides must be booleans, and the result is one of the two operand values, returned
        // unchanged.
        if (op == Op::And || op == Op::Or) {
            const bool* lhs = a.as_boolean();
            if (!lhs) return type_error(op, a);
            // Short-circuit: the right side is not evaluated once the left decides.
            if (*lhs == (op == Op::Or)) return a;
            auto b = eval(right);
            if (!b) return b;
            if (!b->as_boolean()) return type_error(op, a, *b);
            return b;
        }
        auto b = eval(right);
        if (!b) return b;
        switch (op) {
            case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Mod: case Op::Pow:
                return arithmetic(op, a, *b);
            // Every operator that is not arithmetic goes to comparison, which reports an internal
            // error for any operator that is not a comparison either.
            default: return comparison(op, a, *b);
        }
    }

    // Borrowed references; Expression::eval builds the Evaluator as a temporary for a single call.
    const Program& program_;
    const Context& context_;
};

}  // namespace

// Builds a fresh Evaluator on each call and starts from the program's root node.
Result<Value> Expression::eval(const Context& context) const {
    return Evaluator(*program_, context).eval(program_->root);
}

Result<bool> Expression::eval_boolean(const Context& context) const {
    auto v = eval(context);
    if (!v) return std::unexpected(std::move(v.error()));
    // Only a boolean result succeeds; an integer 1, for example, is an error, not true.
    if (const bool* b = v->as_boolean()) return *b;
    return fail(fmt::format("expected a boolean result, got {}", to_string(v->kind())));
}

Result<Expression> compile(std::string_view text) {
    auto program = parse(text);
    if (!program) return std::unexpected(std::move(program.error()));
    // The Program is held by a shared_ptr to const, so copies of the Expression share one parsed
    // tree.
    return Expression(std::make_shared<const Program>(std::move(*program)));
}

// Parses the text again on every call; compiling once and reusing the Expression avoids that cost.
Result<Value> eval(std::string_view text, const Context& context) {
    auto e = compile(text);
    if (!e) return std::unexpected(std::move(e.error()));
    return e->eval(context);
}

Result<bool> eval_boolean(std::string_view text, const Context& context) {
    auto e = compile(text);
    if (!e) return std::unexpected(std::move(e.error()));
    return e->eval_boolean(context);
}

}  // namespace zorv::platform::expr
