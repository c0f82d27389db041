/*
 * Tracks outstanding JSON-RPC requests by id and caps how many may be in flight. PendingTable::add
 * enters an id with a one-shot channel and returns a PendingRequest holding the receiving end, an
 * optional deadline and a Slot. complete routes a response to the matching sender, and close fails
 * all waiters at once. Slots form a counting semaphore with a first-come queue: SlotBranch waits
 * for one, and a Slot gives it back when it is released or moved over. A PendingRequest removes
 * its own entry when it goes away, so a late answer finds no waiter.
 */
#include <zorv/platform/jsonrpc.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zorv::platform::jsonrpc {

namespace {

using Key = std::variant<std::uint64_t, std::string>;

// Non-negative signed and unsigned integers map to the same key, so 5 and 5u collide while the
// string "5" does not. Negative numbers, fractions, null and other kinds yield no key, so they can
// be neither entered nor completed.
std::optional<Key> key_of(const json::value& id) {
    if (const auto* u = id.if_uint64()) return Key(*u);
    if (const auto* i = id.if_int64(); i && *i >= 0) return Key(static_cast<std::uint64_t>(*i));
    if (const auto* s = id.if_string()) return Key(std::string(s->data(), s->size()));
    return std::nullopt;
}

Reply closed(std::string reason) {
    WaitError e;
    e.kind = WaitError::Kind::Closed;
    e.reason = std::move(reason);
    return std::unexpected(std::move(e));
}

}  // namespace

namespace detail {

// mutex guards closed, reason, next_serial and waiting; counter is separate and atomic because it
// only hands out numbers. serial tells entries apart when an id is reused, and it starts at 1
// because 0 marks a PendingRequest with nothing to remove.
struct PendingState {
    struct Waiting {
        std::uint64_t serial;
        OneShot<Reply>::Sender tx;
    };
    std::mutex mutex;
    bool closed = false;
    std::string reason;
    std::uint64_t next_serial = 1;
    std::atomic<std::uint64_t> counter{0};
    std::unordered_map<Key, Waiting> waiting;
};

struct SlotTicket {
    std::shared_ptr<Waker> waker;
    bool queued = false;
};

// capacity and free form a counting semaphore. queue holds the tickets of waiters that found no
// free slot or found others ahead of them; mutex guards it together with free and each ticket's
// fields.
struct SlotState {
    std::mutex mutex;
    std::size_t capacity;
    std::size_t free;
    std::list<std::shared_ptr<SlotTicket>> queue;  // oldest first
    explicit SlotState(std::size_t n) : capacity(n), free(n) {}

    // Caller holds `mutex`.
    void wake_front() const {
        // Only the front ticket is notified; after taking a slot it passes the wake on to the next
        // one.
        if (free > 0 && !queue.empty() && queue.front()->waker) queue.front()->waker->notify();
    }
};

}  // namespace detail

// ---- slots ----

Slot& Slot::operator=(Slot&& other) noexcept {
    // Releasing our own slot first keeps the free count right when a held slot is overwritten.
    if (this != &other) {
        release();
        st_ = std::move(other.st_);
    }
    return *this;
}

void Slot::release() {
    if (!st_) return;
    {
        std::lock_guard lock(st_->mutex);
        ++st_->free;
        st_->wake_front();
    }
    st_.reset();
}

PendingTable::SlotBranch::SlotBranch(std::shared_ptr<detail::SlotState> st)
    : st_(std::move(st)), ticket_(std::make_shared<detail::SlotTicket>()) {}

PendingTable::SlotBranch::~SlotBranch() {
    if (!ticket_ || !st_) return;
    std::lock_guard lock(st_->mutex);
    // A ticket that was never queued, or was already granted a slot, has nothing to undo.
    if (!ticket_->queued) return;
    st_->queue.remove(ticket_);
    // Had we been first, the next one may now go.
    st_->wake_front();
}

std::optional<Slot> PendingTable::SlotBranch::try_take() {
    std::lock_guard lock(st_->mutex);
    if (!ticket_->queued) {
        // A newcomer takes a slot directly only when nobody is queued. Otherwise it joins the back
        // even with slots free, so it cannot overtake earlier waiters.
        if (st_->free > 0 && st_->queue.empty()) {
            --st_->free;
            return Slot(st_);
        }
        st_->queue.push_back(ticket_);
        ticket_->queued = true;
        return std::nullopt;
    }
    // Once queued, only the front ticket may take a slot, and only while one is free.
    if (st_->free == 0 || st_->queue.front() != ticket_) return std::nullopt;
    st_->queue.pop_front();
    ticket_->queued = false;
    --st_->free;
    // With capacity 2, free 0 and queue [A, B], two releases make free 2 and wake A. A takes a
    // slot, leaving free 1, and this call wakes B.
    st_->wake_front();
    return Slot(st_);
}

void PendingTable::SlotBranch::arm(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(st_->mutex);
    // The waker is set under the mutex that wake_front reads it under, so a notify sees either the
    // old waker or the new one.
    ticket_->waker = w;
}

void PendingTable::SlotBranch::disarm(const std::shared_ptr<Waker>&) {
    std::lock_guard lock(st_->mutex);
    ticket_->waker.reset();
}

// ---- one request ----

PendingRequest::PendingRequest(std::shared_ptr<detail::PendingState> table, std::uint64_t serial, json::value id,
                               OneShot<Reply>::Receiver rx, Clock& clock, std::optional<Clock::time_point> deadline,
                               std::optional<Clock::duration> limit, Slot slot)
    : table_(std::move(table)),
      serial_(serial),
      id_(std::move(id)),
      rx_(std::move(rx)),
      clock_(&clock),
      deadline_(deadline),
      limit_(limit),
      slot_(std::move(slot)) {}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
    if (this != &other) {
        remove();
        table_ = std::move(other.table_);
        serial_ = other.serial_;
        id_ = std::move(other.id_);
        rx_ = std::move(other.rx_);
        clock_ = other.clock_;
        deadline_ = other.deadline_;
        limit_ = other.limit_;
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void PendingRequest::remove() {
    // serial_ 0 means the request was refused or already removed, so the table is left alone.
    if (table_ && serial_ != 0) {
        // The sender is moved out under the lock but destroyed only after the lock is released, at
        // the end of this block.
        std::optional<OneShot<Reply>::Sender> dropped;
        if (auto key = key_of(id_)) {
            std::lock_guard lock(table_->mutex);
            auto it = table_->waiting.find(*key);
            // The serial check keeps a stale request from erasing a newer entry that reuses its
            // id.
            if (it != table_->waiting.end() && it->second.serial == serial_) {
                dropped.emplace(std::move(it->second.tx));
                table_->waiting.erase(it);
            }
        }
    }
    table_.reset();
    serial_ = 0;
    // Resetting slot_ gives the concurrency slot back and wakes the next queued waiter.
    slot_ = Slot();
}

WhenBranch<DeadlineBranch> PendingRequest::deadline_branch() const {
    // With no deadline the branch is disabled; value_or only avoids reading an empty optional.
    return when(deadline_.has_value(), deadline_at(*clock_, deadline_.value_or(Clock::time_point::max())));
}

PendingRequest::ReplyBranch PendingRequest::reply_branch() const {
    return ReplyBranch(rx_.recv_branch(), deadline_branch(), limit_);
}

asio::awaitable<Reply> PendingRequest::wait() const {
    auto r = co_await select(reply_branch());
    co_return std::move(std::get<0>(r));
}

std::optional<Reply> PendingRequest::ReplyBranch::try_take() {
    if (auto v = answer_.try_take()) {
        // An empty inner value means the sender went away without sending, which is reported as
        // Closed with no reason.
        if (*v) return std::move(**v);
        return closed("");
    }
    // The answer is checked first, so an answer that is ready wins over a deadline that has also
    // passed.
    if (deadline_.try_take()) {
        WaitError e;
        e.kind = WaitError::Kind::TimedOut;
        // Reports the configured duration, or zero when none was kept.
        e.limit = limit_.value_or(Clock::duration::zero());
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

void PendingRequest::ReplyBranch::arm(const std::shared_ptr<Waker>& w) {
    answer_.arm(w);
    deadline_.arm(w);
}

void PendingRequest::ReplyBranch::disarm(const std::shared_ptr<Waker>& w) {
    answer_.disarm(w);
    deadline_.disarm(w);
}

// ---- the table ----

PendingTable::PendingTable(Clock& clock, std::size_t max_pending)
    : st_(std::make_shared<detail::PendingState>()),
      slots_(std::make_shared<detail::SlotState>(max_pending < 1 ? 1 : max_pending)),
      clock_(&clock) {}

// Fails any remaining waiters; if the table was closed earlier, the earlier reason is kept.
PendingTable::~PendingTable() { close(""); }

// Returns the value before the increment, starting at 0; the MCP client adds 1 so its ids start at
// 1.
std::uint64_t PendingTable::next_number() { return st_->counter.fetch_add(1); }

PendingTable::SlotBranch PendingTable::slot_branch() const { return SlotBranch(slots_); }

// This is max_pending raised to at least 1 by the constructor, so a 0 cannot leave every waiter
// stuck.
std::size_t PendingTable::max_pending() const { return slots_->capacity; }

PendingRequest PendingTable::add(json::value id, Limit limit, Slot slot) {
    std::optional<Clock::time_point> deadline;
    if (limit.duration) {
        // A negative duration is clamped to zero, which gives a deadline already passed. When
        // later_by yields no time point, the request gets no deadline and reports no limit.
        deadline = later_by(clock_->now(), std::max(*limit.duration, Clock::duration::zero()));
        if (!deadline) limit.duration.reset();
    }
    auto [tx, rx] = OneShot<Reply>::make();
    std::optional<Reply> refused;
    std::uint64_t serial = 0;
    const auto key = key_of(id);
    {
        std::lock_guard lock(st_->mutex);
        if (st_->closed) {
            refused = closed(st_->reason);
        } else if (!key) {
            refused = closed("request id " + json::write_compact(id) + " is neither an integer from 0 up nor a string");
        } else if (st_->waiting.contains(*key)) {
            refused = closed("request id " + json::write_compact(id) + " is pending already");
        } else {
            serial = st_->next_serial++;
            st_->waiting.emplace(*key, detail::PendingState::Waiting{serial, std::move(tx)});
        }
    }
    if (refused) tx.send(std::move(*refused));
    // The slot moves into the request and is given back when the request is removed or destroyed.
    return PendingRequest(st_, serial, std::move(id), std::move(rx), *clock_, deadline, limit.duration, std::move(slot));
}

bool PendingTable::complete(Response response) {
    const auto key = key_of(response.id);
    // Returns false for an id with no key or with no waiter, such as one already answered, removed
    // or failed by close.
    if (!key) return false;
    std::optional<OneShot<Reply>::Sender> tx;
    {
        std::lock_guard lock(st_->mutex);
        auto it = st_->waiting.find(*key);
        if (it == st_->waiting.end()) return false;
        tx.emplace(std::move(it->second.tx));
        st_->waiting.erase(it);
    }
    // Sent after the lock is released, so the table's mutex is not held while the reply is
    // delivered.
    tx->send(std::move(response));
    return true;
}

void PendingTable::close(std::string reason) {
    std::unordered_map<Key, detail::PendingState::Waiting> waiting;
    {
        std::lock_guard lock(st_->mutex);
        // Only the first close sets the reason; later calls reuse the stored one.
        if (!st_->closed) {
            st_->closed = true;
            st_->reason = std::move(reason);
        }
        reason = st_->reason;
        // Swapping takes all waiters out at once, so their replies are sent without holding the
        // mutex.
        waiting.swap(st_->waiting);
    }
    for (auto& [key, w] : waiting) w.tx.send(closed(reason));
}

bool PendingTable::is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
}

std::size_t PendingTable::size() const {
    std::lock_guard lock(st_->mutex);
    return st_->waiting.size();
}

}  // namespace zorv::platform::jsonrpc
