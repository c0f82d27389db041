// Guarded evaluation of subscription-rule filters.
#include <zorv/acp/rules/filter.hpp>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace asio = boost::asio;
using platform::Result;
using platform::fail;

namespace {

// Used only to name the argument's kind in error messages.
std::string kind_name(const expr::Value& v) { return std::string(expr::to_string(v.kind())); }

// The two strings of a two-argument call, which arrive as one tuple.
Result<std::pair<const std::string*, const std::string*>> two_strings(std::string_view function, const expr::Value& arg) {
    // A non-tuple, a tuple of another size and a non-string element each fail with a message
    // naming the function; str_contains("a", 3) reports that argument 2 must be a string.
    const auto* tuple = arg.as_tuple();
    if (!tuple) return fail(fmt::format("{}: expected 2 string arguments, got {}", function, kind_name(arg)));
    if (tuple->size() != 2) {
        return fail(fmt::format("{}: expected 2 string arguments, got {}", function, tuple->size()));
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!(*tuple)[i].as_string()) {
            return fail(fmt::format("{}: argument {} must be a string, got {}", function, i + 1, kind_name((*tuple)[i])));
        }
    }
    // The pointers point into arg's tuple and are used only while arg is alive, inside the same
    // call.
    return std::pair{(*tuple)[0].as_string(), (*tuple)[1].as_string()};
}

template <class Test>
expr::Function string_predicate(std::string name, Test test) {
    // The name is captured by value so error messages can name the function after the builder has
    // returned.
    return [name = std::move(name), test](const expr::Value& arg) -> Result<expr::Value> {
        auto args = two_strings(name, arg);
        if (!args) return std::unexpected(std::move(args.error()));
        return expr::Value::boolean(test(std::string_view(*args->first), std::string_view(*args->second)));
    };
}

// The result is the string's size() as an integer; any non-string argument, including a tuple,
// fails.
Result<expr::Value> str_len(const expr::Value& arg) {
    const auto* s = arg.as_string();
    if (!s) return fail(fmt::format("str_len: expected 1 string argument, got {}", kind_name(arg)));
    return expr::Value::integer(static_cast<std::int64_t>(s->size()));
}

}  // namespace

// The author becomes the hex public key, the channel id its string form, and created_at is cast to
// unsigned.
FilterInput filter_input_from_event(const platform::nostr::Event& event, const platform::Uuid& channel_id) {
    return FilterInput{
        .content = event.content,
        .author = event.pubkey.to_hex(),
        .channel_id = channel_id.to_string(),
        .timestamp = static_cast<std::uint64_t>(event.created_at),
        .kind = event.kind,
    };
}

// The variant is taken to hold one of three alternatives; anything that is not ExpressionTooLong
// or TimedOut is read as Evaluation.
std::string to_string(const FilterError& e) {
    if (const auto* t = std::get_if<FilterError::ExpressionTooLong>(&e.error)) {
        return fmt::format("expression too long ({} bytes, max {})", t->len, t->max);
    }
    if (std::holds_alternative<FilterError::TimedOut>(e.error)) return "evaluation timed out";
    return "evaluation error: " + std::get<FilterError::Evaluation>(e.error).message;
}

// Registers four string functions and five variables, the names an expression can refer to; extra
// functions from the environment are added later by evaluate_filter.
expr::Context filter_context(const FilterInput& input) {
    expr::Context ctx;
    ctx.set_function("str_contains", string_predicate("str_contains", [](std::string_view s, std::string_view needle) {
                         return s.find(needle) != std::string_view::npos;
                     }));
    ctx.set_function("str_starts_with", string_predicate("str_starts_with", [](std::string_view s, std::string_view p) {
                         return s.starts_with(p);
                     }));
    ctx.set_function("str_ends_with", string_predicate("str_ends_with", [](std::string_view s, std::string_view p) {
                         return s.ends_with(p);
                     }));
    ctx.set_function("str_len", str_len);
    ctx.set_variable("content", expr::Value::string(input.content));
    ctx.set_variable("author", expr::Value::string(input.author));
    ctx.set_variable("kind", expr::Value::integer(input.kind));
    ctx.set_variable("channel_id", expr::Value::string(input.channel_id));
    // Cast back to signed to fit the integer value type.
    ctx.set_variable("timestamp", expr::Value::integer(static_cast<std::int64_t>(input.timestamp)));
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// Permits

struct PermitPool::State {
    // Guards available and waiters; both are touched only under this lock.
    std::mutex mutex;
    // The number of free permits.
    std::size_t available;
    platform::WaiterList waiters;
    explicit State(std::size_t n) : available(n) {}
};

void PermitPool::Permit::release() {
    // Taken out first: a permit that outlived its pool holds the last reference, and the state
    // (with its mutex) must outlive the lock.
    const std::shared_ptr<State> state = std::move(state_);
    // After the move state_ is empty, so a second release returns here without adding another
    // permit.
    if (!state) return;
    std::lock_guard lock(state->mutex);
    ++state->available;
    // Every waiter is woken so any waiting branch can try again to take the permit.
    state->waiters.notify_all();
}

// The state is shared, so permits handed out keep it alive even after the pool is gone.
PermitPool::PermitPool(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

// A snapshot that may change as soon as the lock is dropped.
std::size_t PermitPool::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

namespace {

// A select branch that is ready when a permit can be taken.
template <class PermitT, class StateT>
class PermitBranch {
public:
    using value_type = PermitT;
    PermitBranch(std::shared_ptr<StateT> st, PermitT (*make)(std::shared_ptr<StateT>)) : st_(std::move(st)), make_(make) {}
    // The count is reserved under the lock and the permit built outside it; no other taker can
    // claim the reserved unit in between.
    std::optional<PermitT> try_take() {
        {
            std::lock_guard lock(st_->mutex);
            if (st_->available == 0) return std::nullopt;
            --st_->available;
        }
        return make_(st_);
    }
    // Registered wakers are notified by each release.
    void arm(const std::shared_ptr<platform::Waker>& w) {
        std::lock_guard lock(st_->mutex);
        st_->waiters.add(w);
    }
    // Removes the waker again once the select no longer needs this branch.
    void disarm(const std::shared_ptr<platform::Waker>& w) {
        std::lock_guard lock(st_->mutex);
        st_->waiters.remove(w.get());
    }

private:
    std::shared_ptr<StateT> st_;
    PermitT (*make_)(std::shared_ptr<StateT>);
};

}  // namespace

// A permit is returned when one frees up within limit; nullopt means the limit passed first.
asio::awaitable<std::optional<PermitPool::Permit>> PermitPool::acquire(platform::Clock& clock,
                                                                       platform::Clock::duration limit) {
    PermitBranch<Permit, State> branch(state_, [](std::shared_ptr<State> st) { return Permit(std::move(st)); });
    // A free permit needs no deadline timer.
    if (auto free = branch.try_take()) co_return std::move(*free);
    auto r = co_await platform::select(std::move(branch), platform::deadline_after(clock, limit));
    // Index 0 is the permit branch; anything else is the deadline.
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

PermitPool& filter_permits() {
    // Never destroyed: a runaway evaluation may still hold a permit when the process exits.
    static PermitPool* pool = new PermitPool(kFilterPermits);
    return *pool;
}

namespace {

// One thread per permit, so an admitted evaluation never queues behind another one, and runaway
// filters cannot starve the process's general pool for blocking work.
platform::BlockingPool& filter_pool() {
    static platform::BlockingPool* pool = new platform::BlockingPool(kFilterPermits);
    return *pool;
}

// value is set on success; otherwise error holds the evaluator's message.
struct EvalOutcome {
    std::optional<bool> value;
    std::string error;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation

asio::awaitable<std::expected<bool, FilterError>> evaluate_filter(std::string expression,
                                                                  std::optional<expr::Expression> compiled_filter,
                                                                  FilterInput input, FilterEnvironment env) {
    using Unexpected = std::unexpected<FilterError>;
    // Checked before any context is built or permit taken; a text one byte over kMaxFilterLength
    // fails at once, reporting both sizes.
    if (expression.size() > kMaxFilterLength) {
        co_return Unexpected(FilterError{FilterError::ExpressionTooLong{expression.size(), kMaxFilterLength}});
    }
    // The environment's clock when given, else the system clock; it times both the permit wait and
    // the evaluation.
    platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
    expr::Context ctx = filter_context(input);
    // Caller-supplied functions are set after the built-ins.
    for (auto& [name, function] : env.extra_functions) ctx.set_function(name, std::move(function));

    // Waiting longer than kFilterPermitWait for a permit gives the same TimedOut error as a slow
    // evaluation, so run_filter_step counts both toward disabling the rule.
    auto permit = co_await filter_permits().acquire(clock, kFilterPermitWait);
    if (!permit) co_return Unexpected(FilterError{FilterError::TimedOut{}});

    // The job owns the context, text, compiled form and permit by move, so it can keep running on
    // its pool thread after this coroutine has stopped waiting.
    auto job = [ctx = std::move(ctx), text = std::move(expression), compiled = std::move(compiled_filter),
                permit = std::move(*permit)]() mutable -> EvalOutcome {
        // Held until the evaluation ends, whether or not anyone still waits for it.
        PermitPool::Permit held = std::move(permit);
        // A precompiled expression is used when given; otherwise the text is evaluated directly.
        auto r = compiled ? compiled->eval_boolean(ctx) : expr::eval_boolean(text, ctx);
        if (r) return EvalOutcome{*r, {}};
        return EvalOutcome{std::nullopt, std::move(r.error().message)};
    };
    // Kept so the exception can be sorted out after the handler.
    std::exception_ptr failure;
    try {
        // The wait is bounded by kFilterEvalLimit; an empty outcome means the limit passed, while
        // the job still holds its permit until it ends.
        auto outcome = co_await platform::with_timeout(clock, kFilterEvalLimit, filter_pool().run(std::move(job)));
        if (!outcome) co_return Unexpected(FilterError{FilterError::TimedOut{}});
        if (!outcome->value) co_return Unexpected(FilterError{FilterError::Evaluation{std::move(outcome->error)}});
        co_return *outcome->value;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation propagates; any other exception becomes an Evaluation error carrying its
    // message.
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return Unexpected(
        FilterError{FilterError::Evaluation{"eval task panicked: " + platform::exception_message(failure)}});
}

// ---------------------------------------------------------------------------------------------
// The filter step

namespace {

// Log target for the rule filter step.
constexpr std::string_view kLogTarget = "zorv_acp::filter";

void log_rule_disabled(const RuleFilterRef& rule, std::uint32_t count) {
    ZORV_ERROR(kLogTarget, "filter rule disabled after too many consecutive timeouts; failing closed (no match for any rule)",
               {"rule", rule.name}, {"rule_index", rule.index}, {"timeouts", count});
}

void log_timed_out(const RuleFilterRef& rule, std::uint32_t count) {
    ZORV_WARN(kLogTarget, "filter expression timed out; failing closed (no match for any rule)", {"rule", rule.name},
              {"rule_index", rule.index}, {"consecutive_timeouts", count});
}

void log_failed(const RuleFilterRef& rule, const std::string& error) {
    ZORV_WARN(kLogTarget, "filter expression error; failing closed (no match for any rule)", {"rule", rule.name},
              {"rule_index", rule.index}, {"error", error});
}

}  // namespace

asio::awaitable<FilterVerdict> run_filter_step(RuleFilterRef rule, FilterInput input, FilterEnvironment env) {
    // The consecutive-timeout count is shared by every evaluation of this rule, hence the atomic
    // load.
    const std::uint32_t count = rule.timeout_count.load();
    // Disabling takes more than kMaxFilterTimeouts in a row: with a limit of 3, counts 0 to 3
    // still evaluate and 4 fails at once. Only a success resets the count, and a disabled rule is
    // never evaluated here, so it stays disabled.
    if (count > kMaxFilterTimeouts) {
        log_rule_disabled(rule, count);
        co_return FilterVerdict::Fail;
    }
    auto result = co_await evaluate_filter(rule.filter, rule.compiled_filter, std::move(input), std::move(env));
    if (result) {
        // A successful evaluation ends the timeout streak.
        rule.timeout_count.store(0);
        co_return *result ? FilterVerdict::Yes : FilterVerdict::No;
    }
    if (std::holds_alternative<FilterError::TimedOut>(result.error().error)) {
        // Only timeouts add to the count; evaluation errors leave it unchanged.
        const std::uint32_t after = rule.timeout_count.fetch_add(1) + 1;
        log_timed_out(rule, after);
    } else {
        log_failed(rule, to_string(result.error()));
    }
    // Timeouts and errors both fail closed, so the rule matches nothing.
    co_return FilterVerdict::Fail;
}

}  // namespace zorv::acp
