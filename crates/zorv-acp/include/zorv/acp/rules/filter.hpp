// Subscription-rule filter expressions: what an expression sees of an event, and its guarded
// evaluation (length limit, four process-wide permits, time limits, off the scheduler's threads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/expr.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

namespace zorv::acp {

namespace expr = zorv::platform::expr;

inline constexpr std::size_t kMaxFilterLength = 4096;
inline constexpr std::size_t kFilterPermits = 4;
inline constexpr std::chrono::milliseconds kFilterPermitWait{100};
inline constexpr std::chrono::milliseconds kFilterEvalLimit{100};
// A rule whose count of consecutive time-outs exceeds this is disabled.
inline constexpr std::uint32_t kMaxFilterTimeouts = 4;

// The facts of one event that filters see.
struct FilterInput {
    std::string content;     // as received
    std::string author;      // 64 lower-case hex characters
    std::string channel_id;  // lower-case hyphenated UUID
    std::uint64_t timestamp = 0;
    std::uint16_t kind = 0;

    friend bool operator==(const FilterInput&, const FilterInput&) = default;
};

FilterInput filter_input_from_event(const platform::nostr::Event& event, const platform::Uuid& channel_id);

struct FilterError {
    struct ExpressionTooLong {
        std::size_t len = 0;
        std::size_t max = kMaxFilterLength;
    };
    struct TimedOut {};
    struct Evaluation {
        std::string message;
    };
    std::variant<ExpressionTooLong, TimedOut, Evaluation> error;
};

// "expression too long (<len> bytes, max <max>)", "evaluation timed out", "evaluation error: <text>".
std::string to_string(const FilterError& e);

// A fresh context: the five read-only variables and the four str_* functions.
expr::Context filter_context(const FilterInput& input);

// A count of free evaluation slots. `filter_permits()` is the process-wide pool.
class PermitPool {
    struct State;

public:
    class Permit;
    explicit PermitPool(std::size_t permits);
    std::size_t available() const;

    // Waits at most `limit` (through `clock`) for a permit.
    boost::asio::awaitable<std::optional<Permit>> acquire(platform::Clock& clock, platform::Clock::duration limit);

    // Gives its slot back when destroyed.
    class Permit {
    public:
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        friend class PermitPool;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release();
        std::shared_ptr<State> state_;
    };

private:
    std::shared_ptr<State> state_;
};

// 4 permits, created on first use, kept for the life of the process.
PermitPool& filter_permits();

// What an evaluation runs against. Tests replace the clock and add functions (a slow one, say).
struct FilterEnvironment {
    platform::Clock* clock = nullptr;  // null: the system clock
    std::vector<std::pair<std::string, expr::Function>> extra_functions;
};

// Evaluates one expression for one event: `compiled_filter` when given, else the text is parsed.
boost::asio::awaitable<std::expected<bool, FilterError>> evaluate_filter(std::string expression,
                                                                        std::optional<expr::Expression> compiled_filter,
                                                                        FilterInput input,
                                                                        FilterEnvironment env = {});

// The answer of a rule's filter step.
enum class FilterVerdict { Yes, No, Fail };

// What the filter step reads and writes of a rule.
struct RuleFilterRef {
    std::string_view name;
    std::size_t index = 0;
    const std::string& filter;
    const std::optional<expr::Expression>& compiled_filter;
    std::atomic<std::uint32_t>& timeout_count;
};

// The filter step of a rule that passed its channel, kind and mention checks: skips a disabled
// rule, evaluates, keeps the rule's time-out count and logs failures. Fail means no rule matches.
boost::asio::awaitable<FilterVerdict> run_filter_step(RuleFilterRef rule, FilterInput input,
                                                      FilterEnvironment env = {});

}  // namespace zorv::acp
