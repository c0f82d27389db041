// JSON-RPC 2.0 for every peer we speak it with (MCP servers, ACP clients and agents): the named
// error codes, the envelope builders, the classifier of incoming messages and the table of our own
// requests that await their answers.
//
//   jsonrpc::PendingTable table(clock);
//   auto pending = table.add(id, jsonrpc::Limit(30s));      // before the request is written
//   co_await write(jsonrpc::request(id, "tools/list", params));
//   auto r = co_await select(cancel.fired_branch(), pending.reply_branch());
//   ...
//   // the reading side:
//   if (auto* resp = std::get_if<jsonrpc::Response>(&msg)) table.complete(std::move(*resp));
//   // at the end of the connection, every waiter fails at once:
//   table.close("the server's output ended");
#pragma once

#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/select.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::platform::jsonrpc {

// ---------------------------------------------------------------------------------------------
// Error codes

inline constexpr std::int32_t kParseError = -32700;      // the line is not JSON
inline constexpr std::int32_t kInvalidRequest = -32600;  // not a JSON-RPC message
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
// The first of the range the protocol leaves to servers (-32000 to -32099).
inline constexpr std::int32_t kServerError = -32000;

// ---------------------------------------------------------------------------------------------
// Envelopes. Every builder writes "jsonrpc":"2.0"; a params overload without params leaves the
// member out.

[[nodiscard]] json::value request(const json::value& id, std::string_view method, json::value params);
[[nodiscard]] json::value request(const json::value& id, std::string_view method);
[[nodiscard]] json::value notification(std::string_view method, json::value params);
[[nodiscard]] json::value notification(std::string_view method);
[[nodiscard]] json::value result_response(const json::value& id, json::value result);
// The error object has `code` and `message` only.
[[nodiscard]] json::value error_response(const json::value& id, std::int64_t code, std::string_view message);

// ---------------------------------------------------------------------------------------------
// Classifying one parsed incoming message

struct Request {
    std::string method;
    json::value id;      // any JSON value, null included
    json::value params;  // null when absent
};

struct Notification {
    std::string method;
    json::value params;  // null when absent
};

enum class ResponseKind {
    Result,     // `result` and no `error`: value is the result
    Error,      // an `error` member, whatever else it holds: value is the error member as sent
    Empty,      // neither member: value is null
    Malformed,  // an `id` and a `method` member that is not a string: value is null
    Unreadable, // a line that could not be read, whose `id` a reader recovered: value is why (a
                // string); never produced by `classify`
};

struct Response {
    json::value id;
    ResponseKind kind = ResponseKind::Empty;
    json::value value;
};

struct Invalid {
    std::int32_t code = kInvalidRequest;
    std::string message;  // "jsonrpc: missing or invalid version", "jsonrpc: missing method and id"
    json::value id;       // the message's `id` when it has one, else null
};

using Message = std::variant<Request, Notification, Response, Invalid>;

struct ClassifyOptions {
    ClassifyOptions() {}
    // Whether `"jsonrpc":"2.0"` must be present (exactly that string). Peers that omit it are
    // read all the same when this is off.
    bool require_version = true;
};

// A string `method` makes a request (with an `id` member, null counts) or a notification; an `id`
// without a string method makes a response; anything else, and a value that is not an object, is
// invalid. Never fails.
[[nodiscard]] Message classify(const json::value& v, const ClassifyOptions& options = {});
// The same, moving params, result and error out of `v` instead of copying them.
[[nodiscard]] Message classify(json::value&& v, const ClassifyOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Pending requests

// Why a request ended without its answer.
struct WaitError {
    enum class Kind {
        Closed,    // the connection ended (`reason`, possibly empty), or the table was gone
        TimedOut,  // the request's own limit passed first (`limit`)
    };
    Kind kind = Kind::Closed;
    std::string reason;
    Clock::duration limit{};
};

using Reply = std::expected<Response, WaitError>;

// The time limit of one request, counted from when it is added. A limit too far to add to the
// clock's present means no limit.
struct Limit {
    Limit() {}
    explicit Limit(Clock::duration d) : duration(d) {}
    std::optional<Clock::duration> duration;
};

namespace detail {
struct PendingState;
struct SlotState;
struct SlotTicket;
}  // namespace detail

// A permit of a table with a cap on requests outstanding at once; given back when dropped.
class Slot {
public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return st_ != nullptr; }

private:
    friend class PendingTable;
    explicit Slot(std::shared_ptr<detail::SlotState> st) : st_(std::move(st)) {}
    void release();
    std::shared_ptr<detail::SlotState> st_;
};

// One of our requests awaiting its answer. Dropping it removes its entry (a late answer then
// finds nothing) and gives its slot back.
class PendingRequest {
public:
    // Ready with the answer, or with why none will come. An answer that is ready together with
    // the deadline wins.
    class ReplyBranch {
    public:
        using value_type = Reply;
        ReplyBranch(OneShot<Reply>::RecvBranch answer, WhenBranch<DeadlineBranch> deadline,
                    std::optional<Clock::duration> limit)
            : answer_(std::move(answer)), deadline_(std::move(deadline)), limit_(limit) {}
        std::optional<Reply> try_take();
        void arm(const std::shared_ptr<Waker>& w);
        void disarm(const std::shared_ptr<Waker>& w);

    private:
        OneShot<Reply>::RecvBranch answer_;
        WhenBranch<DeadlineBranch> deadline_;
        std::optional<Clock::duration> limit_;
    };

    PendingRequest(PendingRequest&&) noexcept = default;
    PendingRequest& operator=(PendingRequest&& other) noexcept;
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest() { remove(); }

    const json::value& id() const { return id_; }
    ReplyBranch reply_branch() const;
    // Ready when the request's limit has passed; never without a limit. For the waits before the
    // answer (writing the request) that the same limit covers.
    WhenBranch<DeadlineBranch> deadline_branch() const;
    // The reply branch's value, awaited.
    asio::awaitable<Reply> wait() const;

private:
    friend class PendingTable;
    PendingRequest(std::shared_ptr<detail::PendingState> table, std::uint64_t serial, json::value id,
                   OneShot<Reply>::Receiver rx, Clock& clock, std::optional<Clock::time_point> deadline,
                   std::optional<Clock::duration> limit, Slot slot);
    void remove();

    std::shared_ptr<detail::PendingState> table_;
    std::uint64_t serial_ = 0;
    json::value id_;
    OneShot<Reply>::Receiver rx_;
    Clock* clock_ = nullptr;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::duration> limit_;
    Slot slot_;
};

// Our requests by id. Ids are integers from 0 up (the unsigned 64-bit range) or strings; an
// integer id is answered only by the same integer, a string only by the same string. Safe to use
// from any thread; nothing waits while its lock is held.
class PendingTable {
public:
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

    // Ready with a slot once one is free; waiters are served in the order they began to wait.
    class SlotBranch {
    public:
        using value_type = Slot;
        explicit SlotBranch(std::shared_ptr<detail::SlotState> st);
        SlotBranch(SlotBranch&& other) noexcept = default;
        SlotBranch& operator=(SlotBranch&&) = delete;
        ~SlotBranch();
        std::optional<Slot> try_take();
        void arm(const std::shared_ptr<Waker>& w);
        void disarm(const std::shared_ptr<Waker>& w);

    private:
        std::shared_ptr<detail::SlotState> st_;
        std::shared_ptr<detail::SlotTicket> ticket_;
    };

    // `max_pending` (at least 1): slots for requests outstanding at once, for callers that keep
    // to a cap; they take them through `slot_branch` and hand them to `add`.
    explicit PendingTable(Clock& clock, std::size_t max_pending = kUnlimited);
    PendingTable(const PendingTable&) = delete;
    PendingTable& operator=(const PendingTable&) = delete;
    // Fails whatever still waits, as `close("")` does.
    ~PendingTable();

    // The next value of the table's counter, from 0 up, for callers that form their ids from it.
    std::uint64_t next_number();

    SlotBranch slot_branch() const;
    std::size_t max_pending() const;

    // Enters `id`; add it before the request is written, so that no answer can come first. On a
    // closed table the request has failed already with the close reason; an id that is neither
    // an integer from 0 up nor a string, or that is pending already, fails it at once as well.
    PendingRequest add(json::value id, Limit limit = Limit(), Slot slot = Slot());

    // Hands the response to the request its id names; false when none waits (unknown, answered,
    // timed out or abandoned).
    bool complete(Response response);

    // Fails every waiting request with Closed and `reason`, now and for every later `add`; a
    // table closes once (a later call keeps the first reason).
    void close(std::string reason);
    bool is_closed() const;
    std::size_t size() const;

private:
    std::shared_ptr<detail::PendingState> st_;
    std::shared_ptr<detail::SlotState> slots_;
    Clock* clock_;
};

}  // namespace zorv::platform::jsonrpc
