// Compiles arbitrary text as an expression and, when it compiles, evaluates it against a fixed
// context shaped like a subscription filter's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zorv/platform/expr.hpp>

#include "fuzz_support.hpp"

namespace expr = zorv::platform::expr;

namespace {

// Builds the variables and the two functions that fuzzed expressions can name, mixing string and
// integer values so both kinds reach the evaluator.
expr::Context make_context() {
    expr::Context ctx;
    // The content holds escaped bytes above ASCII, so string handling meets multi-byte text.
    ctx.set_variable("content", expr::Value::string("hello \xc3\xa9 world"));
    ctx.set_variable("author", expr::Value::string(std::string(64, 'a')));
    ctx.set_variable("kind", expr::Value::integer(9));
    ctx.set_variable("channel_id", expr::Value::string("0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b"));
    ctx.set_variable("timestamp", expr::Value::integer(1700000000));
    // len gives a string's or a tuple's size as an integer; any other value makes the call fail
    // with a message.
    ctx.set_function("len", [](const expr::Value& v) -> zorv::platform::Result<expr::Value> {
        if (const auto* s = v.as_string()) return expr::Value::integer(static_cast<std::int64_t>(s->size()));
        if (const auto* t = v.as_tuple()) return expr::Value::integer(static_cast<std::int64_t>(t->size()));
        return zorv::platform::fail("len: expected a string or a tuple");
    });
    // id returns its argument unchanged, so a call can yield a value of any kind.
    ctx.set_function("id", [](const expr::Value& v) -> zorv::platform::Result<expr::Value> { return v; });
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once, on the first input, and reused by every later run.
    static const expr::Context context = make_context();
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto compiled = expr::compile(text);
    if (compiled) {
        // Both evaluations run on each compiled expression, even when eval fails; only a value
        // that evaluated is turned into text.
        auto value = compiled->eval(context);
        if (value) (void)expr::to_string(*value);
        (void)compiled->eval_boolean(context);
    }
    return 0;
}
