// A child for process tests. Modes (first argument):
//   tree            start a grandchild that sleeps, print its pid, then sleep
//   orphan          start a grandchild that sleeps, print its pid, then exit
//   escape          the same with the grandchild in a session of its own
//   grouptree       start a grandchild that leads a process group of its own and starts a
//                   great-grandchild in it; print both pids on one line, then sleep
//   slurp           print "ready", wait for SIGUSR1, then read standard input to its end and
//                   print "<bytes> <line feeds>"
//   echo            copy standard input to standard output line by line
//   env NAME...     print NAME=value or NAME unset, one a line
//   cwd             print the working directory
//   long N          print a line of N 'x', then the line "after"
//   exit N          exit with code N
//   stderr TEXT     print TEXT on standard error
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tree") {
        const pid_t g = ::fork();
        if (g == 0) {
            for (;;) ::pause();
        }
        std::cout << g << std::endl;
        for (;;) ::pause();
    }
    if (mode == "grouptree") {
        const pid_t g = ::fork();
        if (g == 0) {
            ::setpgid(0, 0);
            const pid_t gg = ::fork();
            if (gg == 0) {
                for (;;) ::pause();
            }
            std::cout << ::getpid() << " " << gg << std::endl;
            for (;;) ::pause();
        }
        for (;;) ::pause();
    }
    if (mode == "orphan" || mode == "escape") {
        const pid_t g = ::fork();
        if (g == 0) {
            if (mode == "escape") ::setsid();
            for (;;) ::pause();
        }
        std::cout << g << std::endl;
        return 0;
    }
    if (mode == "slurp") {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        std::cout << "ready" << std::endl;
        int sig = 0;
        ::sigwait(&usr1, &sig);
        std::size_t bytes = 0, feeds = 0;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            bytes += static_cast<std::size_t>(n);
            for (ssize_t i = 0; i < n; ++i) feeds += buf[i] == '\n';
        }
        std::cout << bytes << " " << feeds << std::endl;
        return 0;
    }
    if (mode == "echo") {
        std::string line;
        while (std::getline(std::cin, line)) std::cout << line << std::endl;
        return 0;
    }
    if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* v = std::getenv(argv[i]);
            std::cout << argv[i] << (v ? std::string("=") + v : std::string(" unset")) << "\n";
        }
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        std::cout << (::getcwd(buf, sizeof buf) ? buf : "?") << "\n";
        return 0;
    }
    if (mode == "long" && argc > 2) {
        std::cout << std::string(std::strtoul(argv[2], nullptr, 10), 'x') << "\nafter\n";
        return 0;
    }
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "stderr" && argc > 2) {
        std::cerr << argv[2] << std::endl;
        return 0;
    }
    std::cerr << "unknown mode\n";
    return 2;
}
