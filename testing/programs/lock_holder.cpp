// Holds the exclusive lock (flock) of a file for another process's sign-in tests, and writes files
// while it holds it, as a concurrent zorv_agent would.
//
//   lock_holder LOCK_FILE [--hold-ms N]
//
// Creates LOCK_FILE when missing, waits for its lock, then prints "locked" on standard output.
// With --hold-ms it holds the lock for N milliseconds; otherwise it reads commands from standard
// input until it ends:
//   write TARGET SOURCE   replaces TARGET with SOURCE's content (a temporary file, then a rename),
//                         then prints "ok"
// and releases the lock by exiting. Exit code 2 on bad arguments or a failed lock or write.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "lock_holder: " << what << "\n";
    std::exit(2);
}

bool replace_file(const std::string& target, const std::string& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string temp = target + ".lock_holder.tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << content.str();
        if (!out.flush()) return false;
    }
    ::chmod(temp.c_str(), 0600);
    return ::rename(temp.c_str(), target.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: lock_holder LOCK_FILE [--hold-ms N]");
    long hold_ms = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) hold_ms = std::stol(argv[++i]);
        else fail(std::string("unknown argument ") + argv[i]);
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(std::string("open: ") + std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) fail(std::string("flock: ") + std::strerror(errno));
    std::cout << "locked" << std::endl;
    if (hold_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, target, source;
        words >> command >> target >> source;
        if (command != "write" || target.empty() || source.empty()) fail("unknown command: " + line);
        if (!replace_file(target, source)) fail("cannot write " + target);
        std::cout << "ok" << std::endl;
    }
    return 0;
}
