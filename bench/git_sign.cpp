// `git-sign-nostr` (the built harness under that name) as a process signing, then verifying, a
// 100 MiB payload read from standard input: wall time, and the process's peak resident memory, which
// should stay near the payload's size (the digest takes the payload in its pieces).
#include "bench_paths.hpp"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// 100 MiB, written as one hundred 1 MiB blocks.
constexpr std::size_t kPayload = 100u << 20;
// The signing key is passed to the child only through the environment.
constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";

using zorv::bench::build_dir;

// A temporary folder, deleted when the bench ends, holding three things. First, a symlink named
// git-sign-nostr to the built zorv_acp program, so the child's argv[0] ends in that name. Second,
// the payload. Third, the path the signature is written to.
struct Scratch {
    fs::path dir;
    std::string program, payload, signature;
    Scratch() {
        std::string t = (fs::temp_directory_path() / "zorv-bench-sign-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir = t;
        program = (dir / "git-sign-nostr").string();
        fs::create_symlink(build_dir() / "crates/zorv-acp/zorv_acp", program);
        payload = (dir / "payload").string();
        std::ofstream out(payload, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < kPayload / block.size(); ++i) {
            // One byte is changed before each block is written, and the changes build up. Block 0
            // sets byte 0 to 'a', block 1 sets byte 1 to 'b', and block 27 sets byte 27 to 'b', so
            // no two blocks are the same.
            block[i % block.size()] = static_cast<char>('a' + i % 26);
            out << block;
        }
        signature = (dir / "payload.sig").string();
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
};

// status is the raw wait4 status, so 0 means a normal exit with code 0. peak_kib is the child's
// ru_maxrss.
struct Ran {
    int status = -1;
    long peak_kib = 0;
};

// Standard input from `in`, standard output to `out`, standard error discarded.
Ran run(const std::string& program, std::vector<std::string> args, const std::string& in, const std::string& out,
        bool with_key) {
    // args is taken by value, so the pointers into its strings stay valid until execve in the
    // child.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string key = std::string("NOSTR_PRIVATE_KEY=") + kKey;
    // The child's environment holds only PATH, plus the key when with_key is set.
    std::vector<char*> envp{const_cast<char*>("PATH=/usr/bin:/bin")};
    if (with_key) envp.push_back(key.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open("/dev/null", O_WRONLY);
        // Any open or dup2 failure exits with 126, and a failed execve with 127. _exit skips
        // atexit handlers and static destructors in the child, so the static Scratch does not
        // delete the folder.
        if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    Ran r;
    rusage usage{};
    ::wait4(pid, &r.status, 0, &usage);
    // wait4 returns usage for this child alone, so the peak is the signer's own resident memory,
    // not the bench's.
    r.peak_kib = usage.ru_maxrss;
    return r;
}

Scratch& scratch() {
    // Built on first use and shared by both benches, so the 100 MiB payload is written only once
    // per run.
    static Scratch s;
    return s;
}

void BM_Sign100MiB(benchmark::State& state) {
    auto& s = scratch();
    long peak = 0;
    for (auto _ : state) {
        // The payload is the child's standard input and the signature file its standard output.
        auto r = run(s.program, {"--status-fd=2", "-bsau", ""}, s.payload, s.signature, true);
        if (r.status != 0) state.SkipWithError("signing failed");
        peak = std::max(peak, r.peak_kib);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
// Each repetition is one run of the process, and only the aggregates of the five are reported.
// Real time is used because the work happens in the child.
BENCHMARK(BM_Sign100MiB)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Verify100MiB(benchmark::State& state) {
    auto& s = scratch();
    // Signs once, untimed, so that a signature exists whatever order the benches run in.
    if (run(s.program, {"-bsau", ""}, s.payload, s.signature, true).status != 0) {
        state.SkipWithError("signing failed");
        return;
    }
    const std::string status = (s.dir / "status").string();
    long peak = 0;
    for (auto _ : state) {
        // Runs without the key. "-" sends the data over standard input, and status output on fd 1
        // goes to the status file.
        auto r = run(s.program, {"--status-fd=1", "--verify", s.signature, "-"}, s.payload, status, false);
        if (r.status != 0) state.SkipWithError("verification failed");
        peak = std::max(peak, r.peak_kib);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Verify100MiB)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
