// Input from a real pipe for readers under test: a thread writes the given bytes into a new pipe
// and then closes its write end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#include <utility>

namespace zorv::testing {

// Returns the read end (the caller owns it; -1 when no pipe could be made) and the writing thread,
// to be joined once the reader is done. `bytes` must outlive the thread.
inline std::pair<int, std::thread> feed_pipe(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::thread()};
    std::thread writer([fd = fds[1], bytes] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    return {fds[0], std::move(writer)};
}

}  // namespace zorv::testing
