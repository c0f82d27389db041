// A small arithmetic and boolean expression language: typed values, a read-only context of
// variables and functions, and a compiled form that many threads may evaluate at once.
//
// Precedence, from tightest to loosest:
//   literals, variables, ( ... )
//   application by juxtaposition   f x, f (a, b), f g x == f (g x)        right
//   ^                                                                    right
//   unary - !                                                            prefix  (-2^2 == -(2^2))
//   * / %                                                                left
//   + -                                                                  left
//   == != < > <= >=                                                      left
//   &&                                                                   left, short-circuit
//   ||                                                                   left, short-circuit
//   = += -= *= /= %= ^= &&= ||=                                          right   (always fail: the
//                                                                                 context is read-only)
//   ,   builds a tuple
//   ;   sequence: the value of the last part; a trailing ';' yields empty
//
// Integers are signed 64-bit: overflow and integer division or modulo by zero are errors; an
// integer mixed with a float gives a float (IEEE rules from there). `int ^ negative int` is a float.
// `+` also joins two strings. `== !=` compare two values of one kind (integers and floats count as
// one); `< > <= >=` two numbers or two strings (byte-wise); any other pair is an error, as is `!`,
// `&&` or `||` on a non-boolean. `&&` and `||` evaluate their right side only when it decides the
// result, so `false && 1/0` is false.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zorv/platform/error.hpp>

namespace zorv::platform::expr {

// Alternatives of `Value::data` follow this order.
enum class ValueKind { String, Integer, Float, Boolean, Tuple, Empty };

// "string", "integer", "float", "boolean", "tuple", "empty".
std::string_view to_string(ValueKind kind);

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

struct Value {
    using Tuple = std::vector<Value>;
    std::variant<std::string, std::int64_t, double, bool, Tuple, Empty> data{Empty{}};

    static Value string(std::string s) { return Value{std::move(s)}; }
    static Value integer(std::int64_t i) { return Value{i}; }
    static Value floating(double f) { return Value{f}; }
    static Value boolean(bool b) { return Value{b}; }
    static Value tuple(Tuple t) { return Value{std::move(t)}; }
    static Value empty() { return Value{}; }

    ValueKind kind() const { return static_cast<ValueKind>(data.index()); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data); }
    const double* as_float() const { return std::get_if<double>(&data); }
    const bool* as_boolean() const { return std::get_if<bool>(&data); }
    const Tuple* as_tuple() const { return std::get_if<Tuple>(&data); }

    friend bool operator==(const Value&, const Value&) = default;
};

// The value as the language would write it: strings quoted and escaped, tuples in parentheses.
std::string to_string(const Value& value);

// A function receives one value: the tuple `(a, b)` when called as `f(a, b)`, empty for `f()`.
using Function = std::function<Result<Value>(const Value& argument)>;

// What an expression may name. Read-only during evaluation; build a fresh one per evaluation or
// share one between threads as long as nobody changes it meanwhile.
class Context {
public:
    void set_variable(std::string name, Value value);
    void set_function(std::string name, Function function);

    const Value* variable(std::string_view name) const;
    const Function* function(std::string_view name) const;

private:
    std::map<std::string, Value, std::less<>> variables_;
    std::map<std::string, Function, std::less<>> functions_;
};

// Deeper nesting than this (parentheses, prefix operators, `^`, applications, assignments) is
// refused when parsing, so neither the parser nor the evaluator can run out of stack on hostile
// input. A run of left-associative operators (`a || b || c`, `1 + 2 - 3`) is not nesting, whatever
// its length.
inline constexpr std::size_t kMaxNesting = 256;

struct Program;

// A parsed expression. Immutable and cheap to copy; copies share the parsed form.
class Expression {
public:
    Result<Value> eval(const Context& context) const;
    // As `eval`, but the result must be a boolean.
    Result<bool> eval_boolean(const Context& context) const;

private:
    friend Result<Expression> compile(std::string_view text);
    explicit Expression(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

// Parses only: names are resolved when the expression is evaluated.
Result<Expression> compile(std::string_view text);

// Parse and evaluate in one step.
Result<Value> eval(std::string_view text, const Context& context);
Result<bool> eval_boolean(std::string_view text, const Context& context);

}  // namespace zorv::platform::expr
