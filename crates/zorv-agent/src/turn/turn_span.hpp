// The "llm" span of a model request: an executor that makes a log context current around every
// piece of work of the task spawned on it, so that the records of that task (the provider client's
// included) carry the span's fields, and records of other tasks on the same thread never do.
#pragma once

#include <zorv/platform/log.hpp>

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace zorv::agent {

class LogContextExecutor {
public:
    LogContextExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const platform::log::Context> context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([context = context_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
            platform::log::ContextScope scope(context.get());
            std::move(f)();
        });
    }

    template <class P>
    auto query(const P& p) const -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
        return boost::asio::query(inner_, p);
    }
    template <class P>
    auto require(const P& p) const
        -> std::enable_if_t<boost::asio::can_require<const boost::asio::any_io_executor&, P>::value, LogContextExecutor> {
        return LogContextExecutor(boost::asio::require(inner_, p), context_);
    }
    template <class P>
    auto prefer(const P& p) const
        -> std::enable_if_t<boost::asio::can_prefer<const boost::asio::any_io_executor&, P>::value, LogContextExecutor> {
        return LogContextExecutor(boost::asio::prefer(inner_, p), context_);
    }

    friend bool operator==(const LogContextExecutor& a, const LogContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const LogContextExecutor& a, const LogContextExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<const platform::log::Context> context_;
};

// The executor of the span "llm" with its field `session_id`, on top of `inner`.
boost::asio::any_io_executor llm_span_executor(boost::asio::any_io_executor inner, std::string_view session_id);

}  // namespace zorv::agent
