// Waiting on several sources at once. `select` re-checks its branches in the given order after
// every wake-up, so when several are ready the first one wins (cancel before deadline);
// `select_fair` starts each scan at a random branch instead.
//
//   auto r = co_await select(shutdown.changed_branch(), results.recv_branch(),
//                            deadline_after(clock, 1s));
//   switch (r.index()) { case 0: ...; case 1: auto& item = std::get<1>(r); ... }
//
// A loop over many sources tags its branches instead, so the result is a variant of tag types
// dispatched by type, not by position:
//
//   struct FromRelay { RelayEvent event; };  struct Tick {};
//   auto ev = co_await select(tagged<FromRelay>(relay_rx.recv_branch()), tagged<Tick>(deadline_after(clock, 1s)));
//   std::visit(overloaded{[&](FromRelay& m) { on_relay(std::move(m.event)); }, [&](Tick) { on_tick(); }}, ev);
//
// A branch is a small value with `value_type`, `try_take()` (consume if ready, never block),
// `arm(waker)` and `disarm(waker)`. Cancelling the waiting coroutine throws operation_aborted.
#pragma once

#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/clock.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorv::platform {

template <class B>
concept SelectBranch = requires(B b, const std::shared_ptr<Waker>& w) {
    typename B::value_type;
    { b.try_take() } -> std::same_as<std::optional<typename B::value_type>>;
    b.arm(w);
    b.disarm(w);
};

// Ready when the clock reaches `at`; never, when there is no `at`.
struct Elapsed {
    friend bool operator==(Elapsed, Elapsed) = default;
};

class DeadlineBranch {
public:
    using value_type = Elapsed;
    DeadlineBranch(Clock& clock, std::optional<Clock::time_point> at) : clock_(&clock), at_(at) {}
    std::optional<Elapsed> try_take() const {
        if (at_ && clock_->now() >= *at_) return Elapsed{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& w) {
        if (at_) timer_ = clock_->schedule(*at_, [w] { w->notify(); });
    }
    void disarm(const std::shared_ptr<Waker>&) { timer_.cancel(); }

private:
    Clock* clock_;
    std::optional<Clock::time_point> at_;
    TimerHandle timer_;
};

inline DeadlineBranch deadline_at(Clock& clock, Clock::time_point at) { return {clock, at}; }
// A duration too long to add to the present never elapses.
inline DeadlineBranch deadline_after(Clock& clock, Clock::duration d) { return {clock, later_by(clock.now(), d)}; }

// A branch that takes part only while `enabled` holds.
template <SelectBranch B>
class WhenBranch {
public:
    using value_type = typename B::value_type;
    WhenBranch(bool enabled, B inner) : enabled_(enabled), inner_(std::move(inner)) {}
    std::optional<value_type> try_take() {
        if (!enabled_) return std::nullopt;
        return inner_.try_take();
    }
    void arm(const std::shared_ptr<Waker>& w) {
        if (enabled_) inner_.arm(w);
    }
    void disarm(const std::shared_ptr<Waker>& w) {
        if (enabled_) inner_.disarm(w);
    }

private:
    bool enabled_;
    B inner_;
};

template <SelectBranch B>
WhenBranch<B> when(bool enabled, B branch) {
    return WhenBranch<B>(enabled, std::move(branch));
}

// A branch whose value is wrapped in `Tag`: `Tag{value}`, or `Tag{}` for a branch that carries
// nothing (a deadline, a signal).
template <class Tag, SelectBranch B>
class TaggedBranch {
    using Inner = typename B::value_type;
    static_assert(requires(Inner v) { Tag{std::move(v)}; } || (std::is_empty_v<Inner> && requires { Tag{}; }),
                  "a tag must hold the branch's value, or the branch must carry none");

public:
    using value_type = Tag;
    explicit TaggedBranch(B inner) : inner_(std::move(inner)) {}
    std::optional<Tag> try_take() {
        auto v = inner_.try_take();
        if (!v) return std::nullopt;
        if constexpr (requires { Tag{std::move(*v)}; }) {
            return Tag{std::move(*v)};
        } else {
            return Tag{};
        }
    }
    void arm(const std::shared_ptr<Waker>& w) { inner_.arm(w); }
    void disarm(const std::shared_ptr<Waker>& w) { inner_.disarm(w); }

private:
    B inner_;
};

template <class Tag, SelectBranch B>
TaggedBranch<Tag, B> tagged(B branch) {
    return TaggedBranch<Tag, B>(std::move(branch));
}

// One callable from several lambdas, for std::visit over a tagged select's result.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

namespace detail {

std::size_t random_index(std::size_t n);

template <class Result, std::size_t I, class Tuple>
void try_branch(Tuple& t, std::optional<Result>& out) {
    if (auto v = std::get<I>(t).try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
}

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> scan(Tuple& t, std::size_t start, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    std::optional<Result> out;
    for (std::size_t k = 0; k < n && !out; ++k) {
        const std::size_t idx = (start + k) % n;
        ((idx == I && !out ? try_branch<Result, I>(t, out) : void()), ...);
    }
    return out;
}

template <class Tuple>
struct ArmGuard {
    Tuple& t;
    std::shared_ptr<Waker> w;
    ArmGuard(Tuple& tuple, std::shared_ptr<Waker> waker) : t(tuple), w(std::move(waker)) {
        std::apply([this](auto&... b) { (b.arm(w), ...); }, t);
    }
    ~ArmGuard() {
        std::apply([this](auto&... b) { (b.disarm(w), ...); }, t);
    }
    ArmGuard(const ArmGuard&) = delete;
    ArmGuard& operator=(const ArmGuard&) = delete;
};

template <class Result, class... B>
asio::awaitable<Result> select_impl(bool fair, std::tuple<B...> branches) {
    constexpr std::size_t n = sizeof...(B);
    auto seq = std::index_sequence_for<B...>{};
    const std::size_t start = fair ? random_index(n) : 0;
    if (auto r = scan<Result>(branches, start, seq)) co_return std::move(*r);
    auto waker = Waker::make();
    ArmGuard guard(branches, waker);
    for (;;) {
        if (auto r = scan<Result>(branches, fair ? random_index(n) : 0, seq)) co_return std::move(*r);
        if (auto ec = co_await waker->wait()) throw boost::system::system_error(ec);
    }
}

// Blocking form for plain threads (bridges, tests); no deadline of its own.
template <class Result, class... B>
Result select_blocking_impl(std::tuple<B...> branches) {
    auto seq = std::index_sequence_for<B...>{};
    auto waker = Waker::make();
    ArmGuard guard(branches, waker);
    for (;;) {
        if (auto r = scan<Result>(branches, 0, seq)) return std::move(*r);
        waker->wait_blocking();
    }
}

}  // namespace detail

// Fixed priority: the first ready branch in argument order wins.
template <SelectBranch... B>
asio::awaitable<std::variant<typename B::value_type...>> select(B... branches) {
    using Result = std::variant<typename B::value_type...>;
    co_return co_await detail::select_impl<Result>(false, std::tuple<B...>(std::move(branches)...));
}

// Fair wait: each scan starts at a random branch.
template <SelectBranch... B>
asio::awaitable<std::variant<typename B::value_type...>> select_fair(B... branches) {
    using Result = std::variant<typename B::value_type...>;
    co_return co_await detail::select_impl<Result>(true, std::tuple<B...>(std::move(branches)...));
}

// For plain (non-coroutine) threads only: blocks the calling thread.
template <SelectBranch... B>
std::variant<typename B::value_type...> select_blocking(B... branches) {
    using Result = std::variant<typename B::value_type...>;
    return detail::select_blocking_impl<Result>(std::tuple<B...>(std::move(branches)...));
}

// Sleeps through the clock; cancellable.
inline asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point at) {
    co_await select(deadline_at(clock, at));
}
inline asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
    co_await select(deadline_after(clock, d));
}

}  // namespace zorv::platform
