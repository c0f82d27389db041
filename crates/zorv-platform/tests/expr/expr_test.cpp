/*
 * Tests the expression language from text to Value. A shared Context supplies three variables and
 * three one-argument functions. One table pairs expressions with their printed results and another
 * pairs expressions with their exact error messages, so a parser or message change must update
 * them. Further tests cover compile() parsing without a context, eval_boolean requiring a boolean
 * result, the limit of 256 nesting levels against long flat chains, and one compiled Expression
 * copied into several threads.
 */
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/platform/expr.hpp>

namespace expr = zorv::platform::expr;
using expr::Value;

namespace {

// Functions receive a single Value: a parenthesised argument list arrives as a tuple, so first(7,
// 8) gets (7, 8), and empty parentheses arrive as the empty value, so kind_of() reports "empty".
expr::Context test_context() {
    expr::Context ctx;
    ctx.set_variable("content", Value::string("Hello"));
    ctx.set_variable("kind", Value::integer(9));
    ctx.set_variable("x", Value::floating(2.5));
    ctx.set_function("double", [](const Value& v) -> zorv::platform::Result<Value> {
        // Non-integers are refused with this function's own message, which eval passes through
        // unchanged.
        if (const auto* i = v.as_integer()) return Value::integer(*i * 2);
        return zorv::platform::fail("double: expected an integer");
    });
    ctx.set_function("first", [](const Value& v) -> zorv::platform::Result<Value> {
        // An empty tuple is refused too, so front() is called only on a non-empty tuple.
        if (const auto* t = v.as_tuple(); t && !t->empty()) return t->front();
        return zorv::platform::fail("first: expected a tuple");
    });
    ctx.set_function("kind_of", [](const Value& v) -> zorv::platform::Result<Value> {
        return Value::string(std::string(expr::to_string(v.kind())));
    });
    return ctx;
}

struct Case {
    std::string_view expression;
    std::string_view expected;  // the value as to_string shows it, or the error text
};

// ^ is right-associative and binds tighter than unary minus, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512 and -2 ^
// 2 is -4. Application by juxtaposition binds tighter than any operator, so double 3 + 1 is 6 + 1
// = 7 and double(2) ^ 2 is 16. Integer / and % truncate toward zero (-7 / 2 is -3, -7 % 3 is -1),
// a negative exponent gives a float, floats print with a fraction (5.0, 1000.0), strings compare
// by bytes ("B" < "a"), ';' yields its last value, and a trailing ';' yields empty.
constexpr Case kValues[] = {
    // precedence and associativity
    {"1 + 2 * 3", "7"},
    {"(1 + 2) * 3", "9"},
    {"10 - 2 - 3", "5"},
    {"2 * 3 % 4", "2"},
    {"2 ^ 3 ^ 2", "512"},
    {"-2 ^ 2", "-4"},
    {"2 ^ -1", "0.5"},
    {"1 + 2 < 4", "true"},
    {"1 < 2 == true", "true"},
    {"true || false && false", "true"},
    {"true && false || true", "true"},
    {"!true || true", "true"},
    {"!(1 < 2)", "false"},
    {"- -3", "3"},
    // integer and float arithmetic
    {"7 / 2", "3"},
    {"-7 / 2", "-3"},
    {"-7 % 3", "-1"},
    {"7 / 2.0", "3.5"},
    {"1 + 0.5", "1.5"},
    {"x * 2", "5.0"},
    {"5.5 % 2", "1.5"},
    {"1e3", "1000.0"},
    {"0 ^ 0", "1"},
    {"(-1) ^ 9223372036854775807", "-1"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775807 - 1", "-9223372036854775808"},
    {"(-9223372036854775807 - 1) % -1", "0"},
    {"1 / 0.0 > 1", "true"},
    // comparison
    {"1 == 1.0", "true"},
    {"2 >= 2.5", "false"},
    {"\"a\" < \"b\"", "true"},
    {"\"B\" < \"a\"", "true"},
    {"\"ab\" <= \"a\"", "false"},
    {"\"a\" != \"b\"", "true"},
    {"true == false", "false"},
    {"(1, \"a\") == (1, \"a\")", "true"},
    // strings
    {"\"ab\" + \"cd\"", "\"abcd\""},
    {R"("q\"b\\s\n\t\r")", R"("q\"b\\s\n\t\r")"},
    {"content + \", \" + content", "\"Hello, Hello\""},
    // tuples, sequences, empty
    {"1, 2, \"x\"", "(1, 2, \"x\")"},
    {"(1, (2, 3)), true", "((1, (2, 3)), true)"},
    {"1; 2", "2"},
    {"1; 2;", "()"},
    {"(1; 2), 3", "(2, 3)"},
    {"()", "()"},
    // short-circuit: the right side is never evaluated
    {"false && 1 / 0 == 1", "false"},
    {"true || undefined_var", "true"},
    {"false && 7", "false"},
    // application by juxtaposition
    {"double 3 + 1", "7"},
    {"double double 3", "12"},
    {"double(2) ^ 2", "16"},
    {"-double 2", "-4"},
    {"first(7, 8)", "7"},
    {"first (kind, 1)", "9"},
    {"kind_of()", "\"empty\""},
    {"kind_of (1, 2)", "\"tuple\""},
    {"kind_of 1.5", "\"float\""},
};

// Offsets count bytes from zero: in "(1 2)" the 2 sits at offset 3. An assignment parses only with
// a bare name on its left, then fails at evaluation for any name, even one the context lacks; in
// "a = b ^= 2" the outer assignment is reported, not b. Integer overflow is an error, not a wrap:
// 3037000500 squared is just past the int64 maximum, and the minimum divided by -1 or negated
// overflows. Type errors name the operator and the kinds of one or both operands.
constexpr Case kErrors[] = {
    // parse errors
    {"", "empty expression"},
    {"   ", "empty expression"},
    {"1 +", "unexpected end of expression"},
    {"1,", "unexpected end of expression"},
    {"(1 + 2", "missing ')' for '(' at offset 0"},
    {"(1 2)", "unexpected '2' at offset 3"},
    {"1 2", "unexpected '2' at offset 2"},
    {"1 )", "unexpected ')' at offset 2"},
    {"1;;2", "unexpected ';' at offset 2"},
    {"f !x", "unexpected '!' at offset 2"},
    {"1 $ 2", "unexpected character '$' at offset 2"},
    {"a & b", "unexpected character '&' at offset 2"},
    {"\"abc", "unterminated string starting at offset 0"},
    {R"("a\qb")", R"(unknown escape sequence '\q' at offset 2)"},
    {"12abc", "invalid number '12abc' at offset 0"},
    {"1.", "invalid number '1.' at offset 0"},
    {"99999999999999999999", "number '99999999999999999999' out of range at offset 0"},
    {"1e999", "number '1e999' out of range at offset 0"},
    {"1 = 2", "left side of '=' at offset 2 must be a variable name"},
    {"(kind + 1) += 1", "left side of '+=' at offset 11 must be a variable name"},
    // assignments parse but always fail
    {"kind = 1", "cannot assign to 'kind' with '=': variables are read-only"},
    {"kind += 1", "cannot assign to 'kind' with '+=': variables are read-only"},
    {"b &&= true", "cannot assign to 'b' with '&&=': variables are read-only"},
    {"false || (b ||= false)", "cannot assign to 'b' with '||=': variables are read-only"},
    {"a = b ^= 2", "cannot assign to 'a' with '=': variables are read-only"},
    // names
    {"tags", "unknown variable 'tags'"},
    {"nope 1", "unknown function 'nope'"},
    {"content(1)", "unknown function 'content'"},
    {"double \"a\"", "double: expected an integer"},
    // arithmetic faults
    {"1 / 0", "division by zero"},
    {"1 % 0", "modulo by zero"},
    {"1 / 0; true", "division by zero"},
    {"9223372036854775807 + 1", "integer overflow in '+'"},
    {"-9223372036854775807 - 2", "integer overflow in '-'"},
    {"3037000500 * 3037000500", "integer overflow in '*'"},
    {"(-9223372036854775807 - 1) / -1", "integer overflow in '/'"},
    {"-(-9223372036854775807 - 1)", "integer overflow in '-'"},
    {"2 ^ 63", "integer overflow in '^'"},
    {"3 ^ 9223372036854775807", "integer overflow in '^'"},
    // type errors
    {"1 + \"a\"", "operator '+' cannot be applied to integer and string"},
    {"\"a\" - \"b\"", "operator '-' cannot be applied to string and string"},
    {"(1, 2) + (3, 4)", "operator '+' cannot be applied to tuple and tuple"},
    {"!1", "operator '!' cannot be applied to integer"},
    {"-\"a\"", "operator '-' cannot be applied to string"},
    {"1 && true", "operator '&&' cannot be applied to integer"},
    {"true && 1", "operator '&&' cannot be applied to boolean and integer"},
    {"false || \"x\"", "operator '||' cannot be applied to boolean and string"},
    {"true < false", "operator '<' cannot be applied to boolean and boolean"},
    {"1 < \"a\"", "operator '<' cannot be applied to integer and string"},
    {"kind == \"9\"", "operator '==' cannot be applied to integer and string"},
    {"() == false", "operator '==' cannot be applied to empty and boolean"},
};

}  // namespace

// ASSERT inside the loop ends the test at the first failing expression; SCOPED_TRACE names it.
TEST(Expr, EvaluatesToValues) {
    auto ctx = test_context();
    for (const auto& c : kValues) {
        SCOPED_TRACE(c.expression);
        auto v = expr::eval(c.expression, ctx);
        // The streamed message is evaluated only when the assertion fails, so error() is read only
        // when there is no value.
        ASSERT_TRUE(v.has_value()) << v.error().message;
        EXPECT_EQ(expr::to_string(*v), c.expected);
    }
}

TEST(Expr, ReportsErrors) {
    auto ctx = test_context();
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.expression);
        auto v = expr::eval(c.expression, ctx);
        // Likewise *v is dereferenced only when an error was expected and a value came back.
        ASSERT_FALSE(v.has_value()) << expr::to_string(*v);
        EXPECT_EQ(v.error().message, c.expected);
    }
}

TEST(Expr, CompileOnlyParses) {
    // Unknown names and bad operands surface only at evaluation.
    EXPECT_TRUE(expr::compile("tags == 1 && nope(1, 2) && (x = 3)").has_value());
    EXPECT_EQ(expr::compile("(1").error().message, "missing ')' for '(' at offset 0");
}

TEST(Expr, BooleanResultRequired) {
    auto ctx = test_context();
    // kind == 10 is false, so && skips the lookup of undefined, and || true decides the result.
    EXPECT_EQ(expr::eval_boolean("kind == 10 && undefined || true", ctx), true);
    EXPECT_EQ(expr::eval_boolean("kind > 9", ctx), false);
    EXPECT_EQ(expr::eval_boolean("kind + 1", ctx).error().message, "expected a boolean result, got integer");
    EXPECT_EQ(expr::eval_boolean("true, false", ctx).error().message, "expected a boolean result, got tuple");
    // A trailing ';' makes the result empty, which is not a boolean.
    EXPECT_EQ(expr::eval_boolean("true;", ctx).error().message, "expected a boolean result, got empty");
}

TEST(Expr, RefusesDeepNesting) {
    // Builds n copies of open, then inner, then n copies of close.
    auto nested = [](std::size_t n, std::string_view open, std::string_view inner, std::string_view close) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    const std::string too_deep = "expression nested too deeply (max 256 levels)";
    auto ctx = test_context();
    EXPECT_EQ(expr::eval(nested(200, "(", "1", ")"), ctx).value(), Value::integer(1));
    // Each prefix form counts as a nesting level: parentheses, '!', application, right-associative
    // '^' and assignment are all refused at 5000 levels while parsing, before any evaluation.
    EXPECT_EQ(expr::compile(nested(5000, "(", "1", ")")).error().message, too_deep);
    EXPECT_EQ(expr::compile(nested(5000, "!", "true", "")).error().message, too_deep);
    EXPECT_EQ(expr::compile(nested(5000, "double ", "1", "")).error().message, too_deep);
    EXPECT_EQ(expr::compile(nested(5000, "2^", "1", "")).error().message, too_deep);
    EXPECT_EQ(expr::compile(nested(5000, "a=", "1", "")).error().message, too_deep);
    // 300 levels of "(1+" exceed the limit, while 250 below still evaluate: 250 added ones plus
    // the innermost 1 make 251.
    EXPECT_EQ(expr::compile(nested(300, "(1+", "1", ")")).error().message, too_deep);
    EXPECT_EQ(expr::eval(nested(250, "(1+", "1", ")"), ctx).value(), Value::integer(251));
    // Left-associative runs are not nesting, however long.
    EXPECT_EQ(expr::eval(nested(5000, "", "1", "+1"), ctx).value(), Value::integer(5001));
    // Each repeated "-1*2/2%7" subtracts 1*2/2%7 = 1, so 10 minus 3000 ones is -2990, and the long
    // chain counts as a single level.
    EXPECT_EQ(expr::eval(nested(3000, "", "10", "-1*2/2%7"), ctx).value(), Value::integer(-2990));
    std::string kinds = "kind==0";
    // 256 alternatives joined by ||; the one with kind==9 makes the result true.
    for (int k = 1; k <= 255; ++k) kinds += "||kind==" + std::to_string(k);
    EXPECT_GT(kinds.size(), 2700u);
    EXPECT_EQ(expr::eval_boolean(kinds, ctx), true);
    EXPECT_EQ(expr::eval_boolean(nested(2000, "", "kind>0", "&&kind>0"), ctx), true);
    EXPECT_EQ(expr::eval_boolean(nested(600, "", "1", "+1") + " == 601", ctx), true);
    // The first conjunct is false, so none of the 2000 lookups of undefined are evaluated.
    EXPECT_EQ(expr::eval_boolean(nested(2000, "", "kind<0", "&&undefined"), ctx), false);
    // Flat lists do not nest.
    std::string wide = "1";
    // 3001 comma-separated elements form one flat tuple, not 3000 nested pairs.
    for (int i = 0; i < 3000; ++i) wide += ",1";
    auto tuple = expr::eval(wide, ctx);
    ASSERT_TRUE(tuple.has_value());
    EXPECT_EQ(tuple->as_tuple()->size(), 3001u);
}

TEST(Expr, CompiledFormIsSharedAcrossThreads) {
    // For odd i, str is "t" plus n, so both comparisons hold; for even i, str is "other" and the
    // first comparison fails, so the result must be true exactly when i is odd.
    auto compiled = expr::compile("str == \"t\" + n && n + \"!\" != str");
    ASSERT_TRUE(compiled.has_value());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread evaluates its own copy of the compiled expression with a fresh Context
            // on every iteration, and counts into its own slot of mismatches.
            const expr::Expression copy = *compiled;
            for (int i = 0; i < 2000; ++i) {
                expr::Context ctx;
                std::string n = std::to_string(t * 10000 + i);
                ctx.set_variable("n", Value::string(n));
                ctx.set_variable("str", Value::string(i % 2 ? "t" + n : "other"));
                auto r = copy.eval_boolean(ctx);
                // A failed evaluation counts as a mismatch as well as a wrong boolean.
                if (!r || *r != (i % 2 == 1)) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
