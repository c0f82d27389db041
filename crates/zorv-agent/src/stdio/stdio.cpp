/*
 * Runs the agent's JSON-RPC connection over two file descriptors. A detached thread reads input,
 * splits it into newline-ended UTF-8 frames and sends them in batches over a bounded channel.
 * FrameReader hands those frames out one at a time to run_wire_reader, which parses, classifies
 * and dispatches each message. Outgoing messages pass through a second bounded channel to another
 * detached thread, which serializes each one and writes it as a single line. serve_stdio builds
 * the shared AgentState from the environment and options, fills in default hooks, and starts both
 * threads and the reader coroutine. It shuts down when the reader ends or a write fails.
 */
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/line_framer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <boost/json.hpp>

#include "config/agent_log.hpp"
#include "turn/hints.hpp"
#include "config/text_util.hpp"
#include "turn/turn.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

// ---- input ----

namespace {

// Batches that may wait unread: with the frame being gathered and the one being handled, this
// bounds the memory of input to a few times the longest frame allowed.
constexpr std::size_t kQueuedBatches = 4;

// Turns a framing error into the text that reaches the reader. For TooLong it reports max, which
// is the configured frame size including the line feed, not the splitter's own limit. Io errors
// fall through and keep the error's own message.
std::string frame_error(const platform::LineError& e, std::uint64_t max) {
    switch (e.kind) {
        case platform::LineErrorKind::TooLong: return "io: line exceeds max (" + std::to_string(max) + " bytes)";
        case platform::LineErrorKind::InvalidUtf8: return "io: frame contains invalid UTF-8";
        case platform::LineErrorKind::Io: break;
    }
    return e.message;
}

}  // namespace

// The receiver holds at most kQueuedBatches batches. When the consumer falls behind, send_blocking
// stalls the thread, and that is what keeps memory bounded. A batch holds every complete frame
// found after one read, joined end to end in bytes, with ends marking where each frame stops.
InputChannel::Receiver start_input_reader(int fd, std::uint64_t max_line_bytes) {
    auto [tx, rx] = InputChannel::bounded(kQueuedBatches);
    std::thread([tx = std::move(tx), fd, max_line_bytes]() mutable {
        // A frame's size counts its line feed; the splitter's limit is what comes before it.
        platform::LineRules rules;
        // The max with 1 keeps a max_line_bytes of 0 from wrapping around in the subtraction. For
        // example, 1048576 gives the splitter a limit of 1048575 bytes before the line feed.
        rules.max_line = static_cast<std::size_t>(std::max<std::uint64_t>(max_line_bytes, 1) - 1);
        rules.require_utf8 = true;
        rules.errors_end_stream = true;
        platform::LineFramer framer(rules);
        for (;;) {
            // The read goes straight into space the framer prepared, and commit below tells it how
            // many of those bytes are real.
            auto room = framer.prepare(kReadBufferBytes);
            const ssize_t n = ::read(fd, room.data(), kReadBufferBytes);
            // A read interrupted by a signal is simply retried.
            if (n < 0 && errno == EINTR) continue;
            // A read error becomes a batch that carries only the error text. It is the last batch
            // sent, and returning drops tx.
            if (n < 0) {
                InputBatch batch;
                batch.error = std::string(std::strerror(errno));
                tx.send_blocking(std::move(batch));
                return;
            }
            // At end of input, any bytes still buffered form a frame with no line feed. Only their
            // count is sent, so the reader can log what was dropped. With nothing buffered, no
            // batch is sent and the channel just closes.
            if (n == 0) {
                InputBatch batch;
                batch.unterminated = framer.buffered();
                if (batch.unterminated > 0) tx.send_blocking(std::move(batch));
                return;  // dropping the sender ends the input
            }
            framer.commit(static_cast<std::size_t>(n));
            std::optional<InputBatch> batch;
            // gathered is taken before any frame is removed, so one reserve covers every frame
            // this read completed.
            const std::size_t gathered = framer.buffered();
            while (auto frame = framer.next_view()) {
                if (!batch) {
                    batch.emplace();
                    batch->bytes.reserve(gathered);
                }
                // An error stops the batch. Frames gathered before it in the same batch are still
                // delivered first, because read_frame serves ends before it looks at error.
                if (!*frame) {
                    batch->error = frame_error(frame->error(), max_line_bytes);
                    break;
                }
                batch->bytes.append(**frame);
                // ends holds running offsets. Frames of 2 and 3 bytes give ends {2, 5}.
                batch->ends.push_back(batch->bytes.size());
            }
            // A read that completed no frame sends nothing and goes back to reading.
            if (!batch) continue;
            const bool last = batch->error.has_value();
            // The thread stops once the receiver is gone and a send fails, or right after an error
            // batch has been delivered.
            if (!tx.send_blocking(std::move(*batch)) || last) return;
        }
    }).detach();
    return std::move(rx);
}

FrameReader::FrameReader(InputChannel::Receiver input) : input_(std::move(input)) {}

// Serves frames in this order: the current batch's frames, then its error, then end of input as
// nullopt. The returned view points into batch_, so it is valid only until a later call replaces
// the batch.
asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> FrameReader::read_frame() {
    for (;;) {
        if (next_ < batch_.ends.size()) {
            // Each frame starts where the previous one ended. With ends {2, 5}, frame 0 is [0, 2)
            // and frame 1 is [2, 5).
            const std::size_t start = next_ == 0 ? 0 : batch_.ends[next_ - 1];
            const std::size_t end = batch_.ends[next_++];
            co_return std::optional<std::string_view>(std::string_view(batch_.bytes).substr(start, end - start));
        }
        // batch_ is not replaced after an error, so every later call returns the same error again.
        if (batch_.error) co_return std::unexpected(*batch_.error);
        if (ended_) co_return std::nullopt;
        auto batch = co_await input_.recv();
        // The channel closes once the input thread has returned and dropped its sender.
        if (!batch) {
            ended_ = true;
            co_return std::nullopt;
        }
        batch_ = std::move(*batch);
        next_ = 0;
        // A batch carrying an unterminated count is always the last one and holds no frames.
        // Setting ended_ makes the next pass return nullopt instead of waiting on recv.
        if (batch_.unterminated > 0) {
            ended_ = true;
            log_record(Level::Error, "zorv_agent::wire",
                       "io: unterminated frame at EOF (" + std::to_string(batch_.unterminated) + " bytes dropped)");
        }
    }
}

// Parses one frame with nesting capped at 128 levels. When a key appears more than once, the last
// value counts. Any failure becomes a message prefixed for a JSON-RPC parse error.
std::expected<json::value, std::string> parse_frame(std::string_view frame) {
    platform::json::ReadOptions options;
    options.max_depth = 128;
    options.duplicates_last_wins = true;
    auto parsed = platform::json::parse(frame, options);
    if (!parsed) return std::unexpected("jsonrpc: parse: " + parsed.error().message);
    // A number id is answered with the text it came as: its value alone may be written otherwise.
    if (auto* o = parsed->if_object()) {
        if (auto* id = o->if_contains("id"); id && id->is_number()) {
            const auto text = platform::json::top_level_member_text(frame, "id");
            // The id is replaced only when re-serializing the parsed number would not reproduce
            // the characters that arrived. That way the reply echoes the id exactly as the client
            // sent it.
            if (text && platform::json::write_compact(*id) != *text) *id = verbatim_number(*text);
        }
    }
    return std::move(*parsed);
}

// ---- output ----

namespace {

// The piece size serialize_sorted is given for flushing a long line. It also sets the threshold
// above which the line buffer is released after use.
constexpr std::size_t kLinePiece = 1 << 20;

// Keeps writing until every byte is out, since write may accept only part of the buffer. It
// returns false on any error other than EINTR, and on a write that accepts zero bytes.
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

// The thread owns the queue and holds the handle's done event and write_failed flag, so the caller
// learns how it ended. It receives messages until the queue closes or a write fails, and fires
// done on either exit.
WriterHandle start_stdout_writer(OutboundReceiver queue, int fd) {
    WriterHandle handle;
    std::thread([queue = std::move(queue), fd, done = handle.done, failed = handle.write_failed]() mutable {
        std::string line;
        // A long line goes out piece by piece as it is written, so that it is never held whole.
        bool sent_part = false;
        bool write_ok = true;
        // Once a write has failed, write_ok short-circuits and later pieces are not written.
        const platform::json::Flush send_part = [&](const std::string& part) {
            sent_part = true;
            write_ok = write_ok && write_all(fd, part);
        };
        while (auto message = queue.recv_blocking()) {
            line.clear();
            sent_part = false;
            try {
                // Pieces flushed during serialization have already been written. What is left in
                // line is the tail, written below together with the line feed.
                serialize_sorted(*message, line, kLinePiece, send_part);
            } catch (const std::exception& e) {
                log_record(Level::Error, "zorv_agent::wire", std::string("io: serialize: ") + e.what());
                // Half a line has gone out: nothing after it could be read.
                if (sent_part) write_ok = false;
                // If serialization fails before any piece went out, only that message is dropped
                // and the loop moves on to the next one. Otherwise the loop falls through to the
                // failure path.
                if (write_ok) continue;
            }
            // The message is released before the blocking write, so its memory is not held during
            // it.
            message.reset();
            line.push_back('\n');
            // A failed write sets write_failed. That flag is how serve_stdio tells a failed writer
            // from one that drained a closed queue.
            if (!write_ok || !write_all(fd, line)) {
                failed->store(true);
                break;
            }
            // A buffer grown by one long line is released, not kept for every later message.
            if (line.capacity() > 2 * kLinePiece) std::string().swap(line);
        }
        {
            // From here on every send is dropped.
            OutboundReceiver gone = std::move(queue);
        }
        // Done fires only after the receiver has been dropped, so whoever waits on it finds
        // further sends already being discarded.
        done.fire();
    }).detach();
    return handle;
}

// ---- reader loop ----

asio::awaitable<std::expected<void, std::string>> run_wire_reader(FrameReader frames, std::shared_ptr<AgentState> state,
                                                                  OutboundSender tx) {
    // Returns success when input ends and the read error if a read fails. Each request's
    // dispatch_request is awaited before the next frame is read.
    for (;;) {
        auto frame = co_await frames.read_frame();
        if (!frame) co_return std::unexpected(frame.error());
        if (!*frame) co_return std::expected<void, std::string>{};
        // Lines that hold only whitespace are skipped and get no reply.
        if (trim_unicode(**frame).empty()) continue;
        auto value = parse_frame(**frame);
        if (!value) {
            // A frame that fails to parse has no usable id, so the parse error is answered with a
            // null id.
            co_await send_error_response(tx, nullptr, platform::jsonrpc::kParseError, value.error());
            continue;
        }
        IncomingMessage message = classify_message(*value);
        if (auto* req = std::get_if<IncomingRequest>(&message)) {
            co_await dispatch_request(std::move(req->method), std::move(req->id), std::move(req->params), state, tx);
        } else if (auto* note = std::get_if<IncomingNotification>(&message)) {
            // Only session/cancel is acted on. Any other notification is ignored.
            if (note->method == "session/cancel") co_await cancel_session(note->params, *state);
        } else if (auto* resp = std::get_if<IncomingResponse>(&message)) {
            // Client responses go to the permission broker when one exists and are dropped
            // otherwise.
            if (state->permissions) route_client_response(*state->permissions, resp->id, std::move(resp->result));
        } else if (auto* bad = std::get_if<IncomingInvalid>(&message)) {
            co_await send_error_response(tx, bad->id, bad->code, bad->message);
        }
    }
}

// ---- serve loop ----

namespace {

// The plan store is opened for each listing and its token and API root are used, whatever the
// provider client was given.
asio::awaitable<std::expected<json::array, std::string>> list_chatgpt_catalog(AgentState* state,
                                                                             const ChatGptServices& services) {
    // A failure to open the store or to fetch the models comes back as its message text.
    auto store = open_chatgpt_credential_store(std::nullopt, services, *state->clock);
    if (!store) co_return std::unexpected(store.error().message);
    ChatGptPlanCredential plan(*store);
    auto models = co_await fetch_chatgpt_models(plan, (*store)->api_resource_url(), *state->clock);
    if (!models) co_return std::unexpected(models.error().message);
    co_return chatgpt_models_to_json(*models);
}

// The state owns its hooks, so they reach it by plain pointer.
void fill_catalog_hooks(AgentState& state, CredentialFactory credentials, ChatGptServices chatgpt) {
    // Only hooks that are still empty get filled, so hooks supplied through options take
    // precedence.
    auto& hooks = state.hooks.catalogs;
    AgentState* s = &state;
    if (!hooks.chatgpt_models)
        hooks.chatgpt_models = [s, chatgpt = std::move(chatgpt)] { return list_chatgpt_catalog(s, chatgpt); };
    if (!hooks.discover_databricks_models) {
        hooks.discover_databricks_models = [s, credentials = std::move(credentials)] {
            DiscoveryOptions options;
            // The credential factory is copied into fresh options on each call, so the hook can
            // run any number of times.
            options.credentials = credentials;
            options.clock = s->clock;
            return discover_databricks_models(s->config, std::move(options));
        };
    }
    if (!hooks.databricks_registry_label)
        hooks.databricks_registry_label = [](std::string_view id) { return databricks_registry_label(id); };
}

}  // namespace

// Fatal configuration or provider errors exit at once, through fatal_exit. After that the order
// is: build state, start the writer, start the input thread, spawn the reader and the idle
// stopper, then wait.
asio::awaitable<void> serve_stdio(ServeOptions options) {
    detail::install_agent_log_output();

    auto config = config_from_env(options.env ? options.env : process_env());
    if (!config) fatal_exit(config.error());

    auto provider = new_provider_client(*config, options.credentials ? options.credentials
                                                                      : CredentialFactory(credential_source_for_provider));
    if (!provider) fatal_exit(fmt_agent_error(provider.error()));

    auto state = std::make_shared<AgentState>();
    // This reads config before the next line moves it into state. Swapping the two lines would
    // pass a moved-from config.
    state->permissions = create_permission_broker(config->max_pending_permissions, config->permission_timeout, *state->clock);
    state->config = std::move(*config);
    state->provider = std::move(*provider);
    state->hooks = std::move(options.hooks);
    // Each default is installed only where options left that hook empty.
    if (!state->hooks.run_turn) state->hooks.run_turn = run_turn;
    if (!state->hooks.call_model) state->hooks.call_model = provider_model_call();
    if (!state->hooks.summarize) state->hooks.summarize = provider_summary_call();
    state->executor = options.executor;
    // Without a given executor, the state uses this coroutine's own.
    if (!state->executor) state->executor = co_await asio::this_coro::executor;
    if (!state->hooks.discover_skills)
        state->hooks.discover_skills = [clock = state->clock](const std::string& cwd) { return discover_skills(cwd, *clock); };
    // Catalog hooks get the same credential default that the provider client was built with.
    fill_catalog_hooks(*state, options.credentials ? options.credentials : CredentialFactory(credential_source_for_provider),
                       std::move(options.chatgpt));

    auto [tx, rx] = OutboundChannel::bounded(kOutboundCapacity);
    WriterHandle writer = start_stdout_writer(std::move(rx), options.output_fd);
    FrameReader frames(start_input_reader(options.input_fd, state->config.max_line_bytes));

    auto reader = platform::spawn(state->executor, run_wire_reader(std::move(frames), state, std::move(tx)));
    auto idle_stop = platform::spawn(state->executor, run_mcp_idle_stop(state));
    // Waits for whichever comes first: the reader ending or the writer firing done.
    auto first = co_await platform::select_fair(reader.join_branch(), writer.done.fired_branch());

    // A writer that ended without a failed write had drained a closed queue: the reader ended first.
    if (first.index() == 0 || !writer.write_failed->load()) {
        // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
        std::optional<platform::JoinHandle<std::expected<void, std::string>>::Outcome> ended;
        if (first.index() == 0) {
            ended = std::get<0>(first);
        } else {
            // The writer drained a closed queue, so the reader's own result is still awaited here
            // for logging.
            auto joined = co_await platform::select(reader.join_branch());
            ended = std::get<0>(joined);
        }
        auto& outcome = *ended;
        // The outer failure is an exception that escaped the reader. The inner error is a read
        // error that the reader returned.
        if (outcome && !*outcome) {
            log_record(Level::Error, "zorv_agent", "io: reader: " + outcome->error());
        } else if (!outcome) {
            log_record(Level::Error, "zorv_agent", "io: reader: " + platform::exception_message(outcome.error()));
        }
        idle_stop.cancel();
        finish_serving(*state);
        // After finish_serving, this waits until the writer has flushed everything still queued.
        co_await writer.done.wait();
    } else {
        log_record(Level::Error, "zorv_agent", "io: writer exited (stdout closed); shutting down connection");
        // The writer has already fired done, so nothing waits for it. The reader is cancelled, not
        // joined.
        reader.cancel();
        idle_stop.cancel();
        finish_serving(*state);
    }
}

}  // namespace zorv::agent
