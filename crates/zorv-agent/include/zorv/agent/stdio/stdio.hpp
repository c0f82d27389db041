// The stdio link: standard input cut into bounded frames and handed to the dispatcher, the outbound
// queue written to standard output one line per message, and the serve loop that runs both.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/platform/channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

// What the input thread hands over: the frames that one read completed, in order (their bytes one
// after another in `bytes`, each ending at its offset in `ends`), then possibly the error that ends
// the input; or, as the last batch at end of input, the size of a last frame that no line feed
// ended.
struct InputBatch {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::optional<std::string> error;
    std::size_t unterminated = 0;
};
using InputChannel = platform::Channel<InputBatch>;

inline constexpr std::size_t kReadBufferBytes = 8192;

// Reads `fd` on a thread of its own (regular files and /dev/null included) into one reused buffer
// and cuts it into frames of at most `max_line_bytes` bytes with their line feed: each frame
// without its terminator (and one carriage return before it), checked as UTF-8. At most a few
// batches wait; the channel closes after the last. The thread ends once the receiver is gone.
InputChannel::Receiver start_input_reader(int fd, std::uint64_t max_line_bytes);

// The frames of standard input, one at a time.
class FrameReader {
public:
    explicit FrameReader(InputChannel::Receiver input);
    // The frame without its terminator, valid until the next call; nullopt at end of input; or
    // the error that ends the connection.
    boost::asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> read_frame();

private:
    InputChannel::Receiver input_;
    InputBatch batch_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

// "jsonrpc: parse: <fault>" for a line that is not one JSON value (non-finite numbers included);
// keeps the last of repeated keys and every number exact; a number id whose text the writer would
// not reproduce becomes a `verbatim_number`.
std::expected<boost::json::value, std::string> parse_frame(std::string_view frame);

// Writes every message of the queue to `fd` on a thread of its own until the queue is drained and
// closed, or a write fails; then closes the queue and fires `done`.
struct WriterHandle {
    platform::Signal done;
    std::shared_ptr<std::atomic<bool>> write_failed = std::make_shared<std::atomic<bool>>(false);
};
WriterHandle start_stdout_writer(OutboundReceiver queue, int fd);

boost::asio::awaitable<std::expected<void, std::string>> run_wire_reader(FrameReader frames,
                                                                         std::shared_ptr<AgentState> state,
                                                                         OutboundSender tx);

struct ServeOptions {
    AgentHooks hooks;
    EnvLookup env;
    CredentialFactory credentials;
    // Where the ChatGPT plan's catalog and sign-in live; tests give loopback services.
    ChatGptServices chatgpt;
    boost::asio::any_io_executor executor;  // the runtime's; request tasks run there
    int input_fd = 0;
    int output_fd = 1;
};

// The whole service: returns when the link ended; an invalid start ends the process (exit code 2).
boost::asio::awaitable<void> serve_stdio(ServeOptions options);

}  // namespace zorv::agent
