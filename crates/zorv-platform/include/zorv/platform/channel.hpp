// Message passing between tasks (any thread of the runtime, or plain threads through the
// *_blocking forms):
//   Channel<T>   multi-producer queue, bounded or unbounded; closed for the receiver once the last
//                Sender is gone and the queue is drained; senders learn when the receiver is gone.
//   Broadcast<T> bounded fan-out; a receiver that falls behind learns how many messages it missed.
//   Watch<T>     a latest-value flag; receivers see the newest value and wait for changes.
//   OneShot<T>   one value, once (a reply); the receiver learns if the sender went without sending.
//   Signal       a fire-once event any number of tasks can wait on.
// Each wait is also a select branch (`*_branch()`).
#pragma once

#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/select.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace zorv::platform {

// Result of Sender::try_send when the value was not queued. Full means a bounded queue had no free
// slot at that moment. Closed means the receiver is gone.
enum class TrySendError { Full, Closed };

// Sender and Receiver share one State through shared_ptr. Every State field is read and written
// only under State::mutex. Each change that can end a wait notifies the matching WaiterList while
// that lock is still held.
template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        std::size_t capacity;  // max() for unbounded
        // Starts at 1 for the Sender that bounded() or unbounded() creates. Each copy adds one and
        // each release removes one. Reaching 0 is what lets the receiver report closed once the
        // queue is empty.
        std::size_t senders = 1;
        // Cleared by Receiver::close or the Receiver's destructor. After that, offer refuses every
        // value, but values already queued stay readable.
        bool receiver_alive = true;
        // recv_waiters are woken on each push and when the last sender leaves. send_waiters are
        // woken on each pop and on close, so a blocked sender re-checks.
        WaiterList recv_waiters;
        WaiterList send_waiters;
        explicit State(std::size_t cap) : capacity(cap) {}

        // Caller holds `mutex`. True when queued (moved from `value`), false when the receiver is
        // gone, nullopt while full.
        std::optional<bool> offer(T& value) {
            // Checked before capacity, so a sender blocked on a full queue gets false after the
            // receiver closes instead of waiting again.
            if (!receiver_alive) return false;
            // With capacity max() this check effectively never trips, which is what makes
            // unbounded() unbounded.
            if (queue.size() >= capacity) return std::nullopt;
            queue.push_back(std::move(value));
            recv_waiters.notify_all();
            return true;
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : st_(o.st_) { retain(); }
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        // Takes its argument by value, so both copy and move assignment go through here. The
        // previously held state ends up in `o`, whose destructor releases it.
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() { release(); }

        // Waits for a free slot; false when the receiver is gone (the value is dropped).
        asio::awaitable<bool> send(T value) {
            {
                std::lock_guard lock(st_->mutex);
                // Fast path: no waker is created when a slot is free or the receiver is already
                // gone.
                if (auto sent = st_->offer(value)) co_return *sent;
            }
            auto waker = Waker::make();
            // Registered once; removed on every way out, cancellation included.
            struct Registration {
                State* st;
                Waker* w;
                ~Registration() {
                    std::lock_guard lock(st->mutex);
                    st->send_waiters.remove(w);
                }
            };
            {
                std::lock_guard lock(st_->mutex);
                // The waker is added before the loop's next offer. A pop that lands between the
                // failed first offer and this add is therefore caught by that re-offer, not lost.
                st_->send_waiters.add(waker);
            }
            Registration registration{st_.get(), waker.get()};
            for (;;) {
                {
                    std::lock_guard lock(st_->mutex);
                    // offer moves from `value` only when it returns true, so a failed attempt
                    // leaves the value intact for the next round.
                    if (auto sent = st_->offer(value)) co_return *sent;
                }
                // A cancelled wait surfaces as a thrown system_error. The Registration destructor
                // still unregisters the waker during unwinding.
                if (auto ec = co_await waker->wait()) throw boost::system::system_error(ec);
            }
        }

        // Moves from `value` only when it was queued.
        std::expected<void, TrySendError> try_send(T&& value) {
            std::lock_guard lock(st_->mutex);
            // offer takes an lvalue reference and moves only on success. On Full or Closed the
            // caller's object is left untouched.
            const auto sent = st_->offer(value);
            if (!sent) return std::unexpected(TrySendError::Full);
            if (!*sent) return std::unexpected(TrySendError::Closed);
            return {};
        }
        std::expected<void, TrySendError> try_send(const T& value) {
            // Copied up front because offer may move from its argument.
            T copy = value;
            return try_send(std::move(copy));
        }

        // For plain threads: blocks while full; false when the receiver is gone.
        bool send_blocking(T value) {
            // The waker is registered before the first offer, so this path always allocates one,
            // even when a slot is free.
            auto waker = Waker::make();
            {
                std::lock_guard lock(st_->mutex);
                st_->send_waiters.add(waker);
            }
            for (;;) {
                {
                    std::lock_guard lock(st_->mutex);
                    if (auto sent = st_->offer(value)) {
                        // Unregistered before returning, so send_waiters does not keep notifying a
                        // finished waiter.
                        st_->send_waiters.remove(waker.get());
                        return *sent;
                    }
                }
                // The waker's flag is sticky. A pop between the failed offer and this call makes
                // it return at once instead of being missed.
                waker->wait_blocking();
            }
        }

        // Ready once at least `k` slots are free at the same moment (the reader has caught up);
        // never once the receiver is gone. Holds no slot.
        class RoomBranch {
        public:
            using value_type = std::monostate;
            RoomBranch(std::shared_ptr<State> st, std::size_t k) : st_(std::move(st)), k_(k) {}
            std::optional<std::monostate> try_take() const {
                std::lock_guard lock(st_->mutex);
                if (!st_->receiver_alive) return std::nullopt;
                // Example: capacity 8 with 5 queued leaves 3 free, so k = 3 is ready and k = 4 is
                // not. For an unbounded channel the difference stays near max(), so any realistic
                // k is ready.
                if (st_->capacity - st_->queue.size() >= k_) return std::monostate{};
                return std::nullopt;
            }
            // Shares send_waiters with blocked senders, so every pop and every close re-runs
            // try_take.
            void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->send_waiters, w); }
            void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->send_waiters, w); }

        private:
            std::shared_ptr<State> st_;
            std::size_t k_;
        };
        RoomBranch room_branch(std::size_t k) const { return RoomBranch(st_, k); }

        std::size_t capacity() const { return st_->capacity; }
        std::size_t free_slots() const {
            std::lock_guard lock(st_->mutex);
            // An unbounded channel reports max() itself rather than max() minus the queue length.
            if (st_->capacity == std::numeric_limits<std::size_t>::max()) return st_->capacity;
            return st_->capacity - st_->queue.size();
        }
        bool is_closed() const {
            std::lock_guard lock(st_->mutex);
            return !st_->receiver_alive;
        }
        explicit operator bool() const { return st_ != nullptr; }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // st_ is null for a default-constructed or moved-from Sender, which then counts for
        // nothing.
        void retain() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
        void release() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            // Waking receivers when the count reaches 0 lets a waiting recv notice the close.
            // RecvBranch::try_take then reports nullopt once the queue is drained.
            if (--st_->senders == 0) st_->recv_waiters.notify_all();
            // Resetting makes a second release a no-op.
            st_.reset();
        }
        std::shared_ptr<State> st_;
    };

    // Ready with a value, or with nullopt once closed and drained.
    class RecvBranch {
    public:
        using value_type = std::optional<T>;
        explicit RecvBranch(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // The outer optional says whether the branch is ready. The inner one holds the value, or
        // is nullopt (built with in_place) for closed and drained.
        std::optional<value_type> try_take() {
            std::lock_guard lock(st_->mutex);
            if (!st_->queue.empty()) {
                value_type v(std::move(st_->queue.front()));
                st_->queue.pop_front();
                // A pop frees a slot, so blocked senders and armed RoomBranches are told to
                // re-check.
                st_->send_waiters.notify_all();
                return v;
            }
            // Senders leaving while values are still queued does not end the stream; the queue is
            // drained first.
            if (st_->senders == 0) return std::optional<value_type>(std::in_place);
            return std::nullopt;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->recv_waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->recv_waiters, w); }

    private:
        std::shared_ptr<State> st_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        // Closes the state this Receiver held before taking over `o`'s. The old channel's senders
        // then learn the receiver is gone.
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The next value; nullopt once every sender is gone and the queue is empty.
        asio::awaitable<std::optional<T>> recv() {
            // A select over a single branch: it arms the branch with a waker and re-polls try_take
            // until a result is ready.
            auto r = co_await select(recv_branch());
            co_return std::move(std::get<0>(r));
        }
        std::optional<T> recv_blocking() { return std::move(std::get<0>(select_blocking(recv_branch()))); }
        // nullopt when nothing is queued right now (closed or not).
        std::optional<T> try_recv() {
            std::lock_guard lock(st_->mutex);
            if (st_->queue.empty()) return std::nullopt;
            std::optional<T> v(std::move(st_->queue.front()));
            st_->queue.pop_front();
            st_->send_waiters.notify_all();
            return v;
        }
        RecvBranch recv_branch() const { return RecvBranch(st_); }

        std::size_t size() const {
            std::lock_guard lock(st_->mutex);
            return st_->queue.size();
        }
        // Every sender gone (values may still be queued).
        bool senders_gone() const {
            std::lock_guard lock(st_->mutex);
            return st_->senders == 0;
        }
        // Refuses further sends; queued values can still be received.
        void close() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            // Senders parked in send or send_blocking are woken, so they re-run offer and return
            // false.
            st_->receiver_alive = false;
            st_->send_waiters.notify_all();
        }
        explicit operator bool() const { return st_ != nullptr; }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        // A capacity of 0 is raised to 1, so bounded(0) behaves as bounded(1).
        auto st = std::make_shared<State>(capacity == 0 ? 1 : capacity);
        return {Sender(st), Receiver(st)};
    }
    static std::pair<Sender, Receiver> unbounded() {
        auto st = std::make_shared<State>(std::numeric_limits<std::size_t>::max());
        return {Sender(st), Receiver(st)};
    }
};

// ---------------------------------------------------------------------------------------------

struct BroadcastError {
    // Closed means every sender is gone and this receiver has read everything left. Lagged means
    // older messages were overwritten before this receiver read them.
    enum class Kind { Closed, Lagged };
    Kind kind;
    std::uint64_t missed = 0;  // for Lagged: messages dropped before this receiver saw them
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

// Messages live in one shared deque, and each has sequence number head_seq plus its index. Each
// Receiver keeps its own position pos_ and copies messages out. Reads therefore never pop the
// buffer; only send does, once the buffer exceeds capacity.
template <class T>
class Broadcast {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        std::uint64_t head_seq = 0;  // sequence number of buffer.front()
        std::size_t capacity;
        std::size_t senders = 1;
        // Counts live Receivers. send and receiver_count report it, but it gates nothing.
        std::size_t receivers = 0;
        WaiterList waiters;
        explicit State(std::size_t cap) : capacity(cap) {}
        // The sequence number the next send will get. Example: head_seq 10 with 3 buffered means
        // seqs 10 to 12 are held and the next is 13.
        std::uint64_t next_seq() const { return head_seq + buffer.size(); }
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& o) : st_(o.st_) {
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        // The last sender leaving wakes receivers, so they report Closed after reading what is
        // left.
        ~Sender() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            if (--st_->senders == 0) st_->waiters.notify_all();
        }
        // Never waits: when full the oldest message is dropped. Returns the number of receivers.
        std::size_t send(T value) {
            std::lock_guard lock(st_->mutex);
            st_->buffer.push_back(std::move(value));
            // Overwrites instead of waiting. Example: with capacity 2 and seqs 5 and 6 buffered, a
            // third send drops seq 5 and head_seq becomes 6.
            if (st_->buffer.size() > st_->capacity) {
                st_->buffer.pop_front();
                ++st_->head_seq;
            }
            st_->waiters.notify_all();
            return st_->receivers;
        }
        // A receiver that sees messages sent from now on.
        Receiver subscribe() const { return Receiver(st_); }
        std::size_t receiver_count() const {
            std::lock_guard lock(st_->mutex);
            return st_->receivers;
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    class RecvBranch {
    public:
        using value_type = std::expected<T, BroadcastError>;
        // Holds a raw pointer, so the Receiver must outlive the branch and stay in place while the
        // branch is armed.
        explicit RecvBranch(Receiver* r) : r_(r) {}
        std::optional<value_type> try_take() { return r_->poll(); }
        // All receivers share one WaiterList, so every send wakes every armed receiver.
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(r_->st_->mutex, r_->st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(r_->st_->mutex, r_->st_->waiters, w); }

    private:
        Receiver* r_;
    };

    class Receiver {
    public:
        // The copy starts at the same position, and from then on each copy reads independently.
        Receiver(const Receiver& o) : st_(o.st_), pos_(o.pos_) {
            std::lock_guard lock(st_->mutex);
            ++st_->receivers;
        }
        Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), pos_(o.pos_) {}
        Receiver& operator=(Receiver o) noexcept {
            std::swap(st_, o.st_);
            std::swap(pos_, o.pos_);
            return *this;
        }
        ~Receiver() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            // Only the count drops; the shared buffer is untouched.
            --st_->receivers;
        }
        // The next message, Lagged{missed} once after falling behind, Closed when every sender
        // is gone and everything was read.
        asio::awaitable<std::expected<T, BroadcastError>> recv() {
            auto r = co_await select(recv_branch());
            co_return std::move(std::get<0>(r));
        }
        std::optional<std::expected<T, BroadcastError>> try_recv() { return poll(); }
        RecvBranch recv_branch() { return RecvBranch(this); }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
            std::lock_guard lock(st_->mutex);
            ++st_->receivers;
            // Starts at next_seq, so messages already buffered are never delivered to a new
            // receiver.
            pos_ = st_->next_seq();
        }
        std::optional<std::expected<T, BroadcastError>> poll() {
            std::lock_guard lock(st_->mutex);
            // Example: capacity 2 and pos_ 0; five sends have left seqs 3 and 4 with head_seq 3.
            // This returns Lagged with missed 3 and moves pos_ to 3, so the next poll yields seq
            // 3.
            if (pos_ < st_->head_seq) {
                const auto missed = st_->head_seq - pos_;
                pos_ = st_->head_seq;
                return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
            }
            if (pos_ < st_->next_seq()) {
                // Copied, not moved, because other receivers may still need the same message. The
                // index is pos_ minus head_seq.
                T v = st_->buffer[static_cast<std::size_t>(pos_ - st_->head_seq)];
                ++pos_;
                return v;
            }
            // Closed is reported only after the buffer has been read to the end.
            if (st_->senders == 0) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
            return std::nullopt;
        }
        std::shared_ptr<State> st_;
        std::uint64_t pos_ = 0;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto st = std::make_shared<State>(capacity == 0 ? 1 : capacity);
        // Created before st is moved, so a first receiver exists from the start and sees every
        // later message.
        Receiver r(st);
        return {Sender(std::move(st)), std::move(r)};
    }
};

// ---------------------------------------------------------------------------------------------

template <class T>
class Watch {
    struct State {
        std::mutex mutex;
        T value;
        // Bumped on each send. Receivers compare it with their own seen_ rather than comparing
        // values, so sending an equal value still counts as a change.
        std::uint64_t version = 0;
        std::size_t senders = 1;
        WaiterList waiters;
        explicit State(T v) : value(std::move(v)) {}
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& o) : st_(o.st_) {
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            // Wakes receivers so ChangedBranch can return false once no sender remains.
            if (--st_->senders == 0) st_->waiters.notify_all();
        }
        void send(T value) {
            std::lock_guard lock(st_->mutex);
            st_->value = std::move(value);
            ++st_->version;
            st_->waiters.notify_all();
        }
        T get() const {
            std::lock_guard lock(st_->mutex);
            return st_->value;
        }
        Receiver subscribe() const { return Receiver(st_); }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    // Ready with true when a value was sent since this receiver last looked, false once every
    // sender is gone.
    class ChangedBranch {
    public:
        using value_type = bool;
        // Holds a raw pointer and writes the Receiver's seen_, so the Receiver must outlive the
        // branch and stay in place while it is armed.
        explicit ChangedBranch(Receiver* r) : r_(r) {}
        std::optional<bool> try_take() {
            std::lock_guard lock(r_->st_->mutex);
            // Marks the version seen as it reports it. Several sends between two looks therefore
            // produce a single true.
            if (r_->st_->version != r_->seen_) {
                r_->seen_ = r_->st_->version;
                return true;
            }
            // Reached only when no change is pending, so a final value sent just before the
            // senders left is still reported first.
            if (r_->st_->senders == 0) return false;
            return std::nullopt;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(r_->st_->mutex, r_->st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(r_->st_->mutex, r_->st_->waiters, w); }

    private:
        Receiver* r_;
    };

    class Receiver {
    public:
        // Copies share the state and carry the seen_ version, so a copy sees the same pending
        // change. Copies are not counted anywhere.
        Receiver(const Receiver&) = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(const Receiver&) = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        // The latest value; marks it seen.
        T get() {
            std::lock_guard lock(st_->mutex);
            seen_ = st_->version;
            return st_->value;
        }
        bool has_changed() const {
            std::lock_guard lock(st_->mutex);
            return st_->version != seen_;
        }
        asio::awaitable<bool> changed() { co_return std::get<0>(co_await select(changed_branch())); }
        ChangedBranch changed_branch() { return ChangedBranch(this); }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
            std::lock_guard lock(st_->mutex);
            // Starting at the current version means the value present at subscribe time is not
            // reported as a change.
            seen_ = st_->version;
        }
        std::shared_ptr<State> st_;
        std::uint64_t seen_ = 0;
    };

    static std::pair<Sender, Receiver> make(T initial) {
        auto st = std::make_shared<State>(std::move(initial));
        Receiver r(st);
        return {Sender(std::move(st)), std::move(r)};
    }
};

// ---------------------------------------------------------------------------------------------

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        // Cleared by a successful send as well as by dropping the Sender. A cleared flag with an
        // empty value therefore means the sender left without sending.
        bool sender_alive = true;
        bool receiver_alive = true;
        WaiterList waiters;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        ~Sender() { drop(); }
        // False when the receiver is gone or a value was already sent.
        bool send(T value) {
            if (!st_) return false;
            std::lock_guard lock(st_->mutex);
            // The sender_alive check is what makes a second send return false.
            if (!st_->receiver_alive || !st_->sender_alive) return false;
            st_->value.emplace(std::move(value));
            st_->sender_alive = false;
            st_->waiters.notify_all();
            return true;
        }
        bool receiver_gone() const {
            std::lock_guard lock(st_->mutex);
            return !st_->receiver_alive;
        }
        explicit operator bool() const { return st_ != nullptr; }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // Notifies only when nothing was sent; a successful send has already woken the receiver
        // and cleared the flag.
        void drop() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            if (st_->sender_alive) {
                st_->sender_alive = false;
                st_->waiters.notify_all();
            }
        }
        std::shared_ptr<State> st_;
    };

    // Ready with the value, or nullopt when the sender went without sending.
    class RecvBranch {
    public:
        using value_type = std::optional<T>;
        explicit RecvBranch(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::optional<value_type> try_take() {
            std::lock_guard lock(st_->mutex);
            if (st_->value) {
                // The value is moved out and reset. A later try_take then finds sender_alive false
                // and returns the closed result.
                value_type v(std::move(*st_->value));
                st_->value.reset();
                return v;
            }
            if (!st_->sender_alive) return std::optional<value_type>(std::in_place);
            return std::nullopt;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->waiters, w); }

    private:
        std::shared_ptr<State> st_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                drop();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        ~Receiver() { drop(); }
        asio::awaitable<std::optional<T>> recv() {
            auto r = co_await select(recv_branch());
            co_return std::move(std::get<0>(r));
        }
        std::optional<T> recv_blocking() { return std::move(std::get<0>(select_blocking(recv_branch()))); }
        RecvBranch recv_branch() const { return RecvBranch(st_); }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        void drop() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            // Only sets the flag; nothing is notified. Sender::send and receiver_gone read the
            // flag on their next call.
            st_->receiver_alive = false;
        }
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> make() {
        auto st = std::make_shared<State>();
        return {Sender(st), Receiver(st)};
    }
};

// A one-shot answer to a command.
template <class T>
using Reply = typename OneShot<T>::Sender;

// ---------------------------------------------------------------------------------------------

class Signal {
    // fired only ever goes from false to true. Every FiredBranch reads it under the mutex.
    struct State {
        std::mutex mutex;
        bool fired = false;
        WaiterList waiters;
    };

public:
    class FiredBranch {
    public:
        using value_type = std::monostate;
        explicit FiredBranch(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // Does not consume: fired stays true, so every armed waiter and every later wait
        // completes.
        std::optional<std::monostate> try_take() const {
            std::lock_guard lock(st_->mutex);
            if (st_->fired) return std::monostate{};
            return std::nullopt;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->waiters, w); }

    private:
        std::shared_ptr<State> st_;
    };

    Signal() : st_(std::make_shared<State>()) {}
    // Copies share the same signal.
    void fire() {
        std::lock_guard lock(st_->mutex);
        // Firing again is a no-op, so waiters are notified at most once.
        if (st_->fired) return;
        st_->fired = true;
        st_->waiters.notify_all();
    }
    bool is_fired() const {
        std::lock_guard lock(st_->mutex);
        return st_->fired;
    }
    // Each call builds a fresh branch over the shared state, so any number of tasks can wait at
    // once.
    asio::awaitable<void> wait() const { co_await select(fired_branch()); }
    void wait_blocking() const { select_blocking(fired_branch()); }
    FiredBranch fired_branch() const { return FiredBranch(st_); }

private:
    std::shared_ptr<State> st_;
};

}  // namespace zorv::platform
