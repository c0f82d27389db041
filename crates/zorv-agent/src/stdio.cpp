/*
 * Carries newline-delimited JSON-RPC over two file descriptors and runs the agent's connection on
 * top of it. A detached thread reads raw chunks into a small bounded channel, and FrameReader
 * joins them into length-capped, UTF-8-checked lines. parse_frame turns each line into JSON, and
 * run_wire_reader classifies and dispatches it. Replies go through a bounded queue to a second
 * detached thread that serializes and writes them. serve_stdio builds the shared state, starts
 * both threads and the reader task, and shuts down when the reader ends or a write fails.
 */
#include <zorv/agent/lib.hpp>
#include <zorv/agent/permission.hpp>
#include <zorv/agent/stdio.hpp>
#include <zorv/platform/async.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent_log.hpp"
#include "text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

// ---- input ----

InputChannel::Receiver start_input_reader(int fd) {
    // Capacity 4 makes the reader thread block after four unconsumed chunks, so input is never
    // read far ahead of frame parsing.
    auto [tx, rx] = InputChannel::bounded(4);
    std::thread([tx = std::move(tx), fd]() mutable {
        // The buffer is reused; each chunk copies only the n bytes actually read.
        std::string buf(kReadBufferBytes, '\0');
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // A read error travels as a final chunk carrying the error text, which read_frame
                // returns as an error; the thread then ends.
                tx.send_blocking(InputChunk{{}, std::string(std::strerror(errno))});
                return;
            }
            if (n == 0) return;  // dropping the sender ends the input
            // A false return means the receiver is gone, so the thread stops reading.
            if (!tx.send_blocking(InputChunk{buf.substr(0, static_cast<std::size_t>(n)), std::nullopt})) return;
        }
    }).detach();
    return std::move(rx);
}

FrameReader::FrameReader(InputChannel::Receiver input, std::uint64_t max_line_bytes)
    : input_(std::move(input)), max_(max_line_bytes) {}

// Yields one line without its terminator, nothing at end of input, or an error. chunk_ and offset_
// track the unread rest of the current chunk, and frame_ holds a partial line across chunks. Once
// ended_ is set, the channel is never read again.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> FrameReader::read_frame() {
    for (;;) {
        if (offset_ == chunk_.size()) {
            std::optional<InputChunk> next;
            if (!ended_) next = co_await input_.recv();
            if (!next) {
                ended_ = true;
                // A partial line at end of input is logged and discarded rather than returned as a
                // frame.
                if (frame_.empty()) co_return std::nullopt;
                log_record(Level::Error, "zorv_agent::wire",
                           "io: unterminated frame at EOF (" + std::to_string(frame_.size()) + " bytes dropped)");
                frame_.clear();
                co_return std::nullopt;
            }
            if (next->error) co_return std::unexpected(*next->error);
            chunk_ = std::move(next->data);
            offset_ = 0;
            continue;
        }
        const char* start = chunk_.data() + offset_;
        const std::size_t avail = chunk_.size() - offset_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
        // take includes the '\n'. Example: chunk "ab\ncd" at offset 0 finds the newline at 2, so
        // take is 3 and offset becomes 3. The next pass copies "cd" with no newline and fetches
        // another chunk.
        const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
        // The cap counts the '\n' and any '\r'. With max_ 10, a 9-byte line plus '\n' fits
        // exactly, while a 10-byte line fails because 11 > 10.
        if (static_cast<std::uint64_t>(frame_.size()) + take > max_)
            co_return std::unexpected("io: line exceeds max (" + std::to_string(max_) + " bytes)");
        frame_.append(start, take);
        offset_ += take;
        if (!lf) continue;
        std::string out = std::move(frame_);
        frame_.clear();
        // Drops the '\n', then one trailing '\r', so CRLF lines are accepted too.
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
        if (!detail::valid_utf8(out)) co_return std::unexpected(std::string("io: frame contains invalid UTF-8"));
        co_return std::optional<std::string>(std::move(out));
    }
}

// Nesting is capped at 128 levels. The reported position is worked out from how many bytes the
// parser consumed before the error.
std::expected<json::value, std::string> parse_frame(std::string_view frame) {
    json::parse_options opts;
    opts.max_depth = 128;
    json::stream_parser p(json::storage_ptr(), opts);
    boost::system::error_code ec;
    std::size_t consumed = p.write(frame.data(), frame.size(), ec);
    if (!ec) {
        // write can succeed on a truncated document; finish then reports it, and the error
        // position becomes the end of the frame.
        p.finish(ec);
        consumed = frame.size();
    }
    if (ec) {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < consumed && i < frame.size(); ++i) {
            if (frame[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::unexpected("jsonrpc: parse: " + ec.message() + " at line " + std::to_string(line) + " column " +
                               std::to_string(column));
    }
    return p.release();
}

// ---- output ----

namespace {

// Repeats after partial writes and EINTR, and fails on any other error or on a write of zero
// bytes.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// done fires whenever the thread exits, but write_failed is set only by a failed write, which is
// how serve_stdio tells the two endings apart. A message that fails to serialize is logged and
// skipped, and later messages are still written.
WriterHandle start_stdout_writer(OutboundReceiver queue, int fd) {
    WriterHandle handle;
    std::thread([queue = std::move(queue), fd, done = handle.done, failed = handle.write_failed]() mutable {
        std::string line;
        while (auto message = queue.recv_blocking()) {
            try {
                line = serialize_sorted(*message);
            } catch (const std::exception& e) {
                log_record(Level::Error, "zorv_agent::wire", std::string("io: serialize: ") + e.what());
                continue;
            }
            line.push_back('\n');
            if (!write_all(fd, line)) {
                failed->store(true);
                break;
            }
        }
        {
            // From here on every send is dropped.
            OutboundReceiver gone = std::move(queue);
        }
        // The receiver is destroyed before done fires, so anyone woken by done finds the queue
        // already closed.
        done.fire();
    }).detach();
    return handle;
}

// ---- reader loop ----

asio::awaitable<std::expected<void, std::string>> run_wire_reader(FrameReader frames, std::shared_ptr<AgentState> state,
                                                                  OutboundSender tx) {
    for (;;) {
        auto frame = co_await frames.read_frame();
        // A read error ends the connection with that error, while a clean end of input ends it
        // with success.
        if (!frame) co_return std::unexpected(frame.error());
        if (!*frame) co_return std::expected<void, std::string>{};
        // Blank or whitespace-only lines are skipped without any reply.
        if (trim_unicode(**frame).empty()) continue;
        auto value = parse_frame(**frame);
        if (!value) {
            // Unparseable input is answered with -32700 and a null id, since no id could be read;
            // reading then continues.
            co_await send_error_response(tx, nullptr, -32700, value.error());
            continue;
        }
        IncomingMessage message = classify_message(*value);
        if (auto* req = std::get_if<IncomingRequest>(&message)) {
            // dispatch_request is awaited before the next frame is read.
            co_await dispatch_request(std::move(req->method), std::move(req->id), std::move(req->params), state, tx);
        } else if (auto* note = std::get_if<IncomingNotification>(&message)) {
            // Only session/cancel is acted on; every other notification is ignored.
            if (note->method == "session/cancel") co_await cancel_session(note->params, *state);
        } else if (auto* resp = std::get_if<IncomingResponse>(&message)) {
            // Replies from the client go to the permission broker, and are dropped when there is
            // none.
            if (state->permissions) route_client_response(*state->permissions, resp->id, std::move(resp->result));
        } else if (auto* bad = std::get_if<IncomingInvalid>(&message)) {
            co_await send_error_response(tx, bad->id, bad->code, bad->message);
        }
    }
}

// ---- serve loop ----

asio::awaitable<void> serve_stdio(ServeOptions options) {
    detail::install_agent_log_output();

    // A bad config or provider setup exits the process before any input is read.
    auto config = config_from_env(options.env ? options.env : process_env());
    if (!config) fatal_exit(config.error());

    auto provider = new_provider_client(*config, options.credentials ? options.credentials
                                                                      : CredentialFactory(credential_source_for_provider));
    if (!provider) fatal_exit(fmt_agent_error(provider.error()));

    auto permissions = new_permission_broker(config->max_pending_permissions, config->permission_timeout);

    auto state = std::make_shared<AgentState>();
    state->config = std::move(*config);
    state->provider = std::move(*provider);
    state->permissions = std::move(permissions);
    state->hooks = std::move(options.hooks);
    // A missing turn hook is replaced, so run_turn is always set from here on.
    if (!state->hooks.run_turn) state->hooks.run_turn = unavailable_run_turn();
    state->executor = options.executor;
    // With no executor given, the reader task runs on this coroutine's executor.
    if (!state->executor) state->executor = co_await asio::this_coro::executor;

    auto [tx, rx] = OutboundChannel::bounded(kOutboundCapacity);
    WriterHandle writer = start_stdout_writer(std::move(rx), options.output_fd);
    FrameReader frames(start_input_reader(options.input_fd), state->config.max_line_bytes);

    auto reader = platform::spawn(state->executor, run_wire_reader(std::move(frames), state, std::move(tx)));
    // Waits for whichever ends first: the reader task or the writer thread.
    auto first = co_await platform::select_fair(reader.join_branch(), writer.done.fired_branch());

    // A writer that ended without a failed write had drained a closed queue: the reader ended first.
    if (first.index() == 0 || !writer.write_failed->load()) {
        // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
        std::optional<platform::JoinHandle<std::expected<void, std::string>>::Outcome> ended;
        if (first.index() == 0) {
            ended = std::get<0>(first);
        } else {
            auto joined = co_await platform::select(reader.join_branch());
            ended = std::get<0>(joined);
        }
        auto& outcome = *ended;
        // The outer layer holds an exception from the task, and the inner layer holds the reader's
        // own error. A clean end of input logs nothing.
        if (outcome && !*outcome) {
            log_record(Level::Error, "zorv_agent", "io: reader: " + outcome->error());
        } else if (!outcome) {
            log_record(Level::Error, "zorv_agent", "io: reader: " + platform::exception_message(outcome.error()));
        }
        finish_serving(*state);
        // Waiting here lets replies still in the queue be written before serve_stdio returns.
        co_await writer.done.wait();
    } else {
        log_record(Level::Error, "zorv_agent", "io: writer exited (stdout closed); shutting down connection");
        // Output is broken, so nothing more can be delivered; the reader is cancelled instead of
        // waited for.
        reader.cancel();
        finish_serving(*state);
    }
}

}  // namespace zorv::agent
