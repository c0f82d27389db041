// The agent's standard input: one writer task per agent owns the pipe, and a frame goes out whole
// or the pipe is closed for good, so an agent never sees a torn line followed by more data.
#pragma once

#include <zorv/acp/acp_client/acp_error.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/process.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorv::acp {

namespace asio = boost::asio;

// The handle of the writer task. Dropping it (a failed or abandoned frame) stops the task and
// closes the agent's standard input.
class StdinPipe {
public:
    StdinPipe(platform::Executor ex, platform::PipeWriter pipe);
    StdinPipe(StdinPipe&& other) noexcept;
    StdinPipe& operator=(StdinPipe&& other) noexcept;
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe();

    // Hands `bytes` to the writer task; the receiver learns how the write went. None when the
    // task has stopped. `progress`, when given, follows the write.
    std::optional<platform::OneShot<platform::Result<void>>::Receiver> send(
        std::string bytes, std::shared_ptr<platform::WriteProgress> progress = nullptr);

    struct Shared;

private:
    void close();
    std::shared_ptr<Shared> st_;
};

struct FrameWriteError {
    bool timed_out = false;  // the limit passed first; else `io` says what failed
    IoError io;
};

inline constexpr std::string_view kStdinClosedText = "ACP stdin closed by an incomplete or failed frame write";

// Writes `frame` and a line feed within `limit`. The handle is taken out of `slot` for the write
// and put back only after a complete write: a failure, the limit, or the caller going away leave
// the slot empty, and every later frame fails with `kStdinClosedText`.
asio::awaitable<std::expected<void, FrameWriteError>> acp_frame_writer(std::optional<StdinPipe>& slot, std::string frame,
                                                                       platform::Clock& clock, Duration limit);

}  // namespace zorv::acp
