// A state directory the session ledger cannot be written to, through the built program with its
// default log filter: a path that is a file, a read-only file system and a full one each leave
// the warning "cannot persist session ledger", and the message is answered all the same. The two
// file systems are tmpfs mounts in a mount namespace of the harness's own (skipped where the
// machine allows none).
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>

namespace zorv::acp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

enum class StateDir { AFile, ReadOnly, Full };

void state_dir_write(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// In the forked child, before the harness starts: a private mount namespace (a user namespace too
// when not privileged) with a small tmpfs on `dir`, read-only or filled to the last byte. Exit 125
// when the machine allows none of it.
void state_dir_mount(const std::string& dir, bool read_only) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const auto uid = ::getuid();
        const auto gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(125);
        state_dir_write("/proc/self/setgroups", "deny");
        state_dir_write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        state_dir_write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=64k") != 0) ::_exit(125);
    if (read_only) return;
    const std::string filler = dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
    }
}

TEST(StateDirProcess, AnUnusableStateDirectoryIsWarnedAboutAndTheServiceGoesOn) {
    for (StateDir kind : {StateDir::AFile, StateDir::ReadOnly, StateDir::Full}) {
        const char* name = kind == StateDir::AFile ? "a file" : kind == StateDir::ReadOnly ? "read-only" : "full";
        SCOPED_TRACE(name);
        ServiceRig rig("{}");
        rig.add_channels({kChannel1});
        const auto state_dir = rig.dir.path() / "state";
        if (kind == StateDir::AFile) std::ofstream(state_dir) << "not a folder";
        else std::filesystem::create_directories(state_dir);

        const std::string program = kHarnessProgram;
        const auto env = rig.process_env();
        std::vector<std::string> args{program};
        for (auto& a : rig.service_args({"--agents", "1", "--session-policy", "thread", "--state-dir", state_dir.string()}))
            args.push_back(a);
        ProcessDriver harness([&] {
            if (kind != StateDir::AFile) state_dir_mount(state_dir.string(), kind == StateDir::ReadOnly);
            std::vector<std::string> env_text;
            for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
            std::vector<char*> envp, argv;
            for (auto& e : env_text) envp.push_back(e.data());
            envp.push_back(nullptr);
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
        });
        if (!harness.wait_stderr("presence set to online")) {
            if (harness.wait_exit(10s) == 125) {
                std::cerr << "skipped (" << name << "): no mount namespace on this machine\n";
                continue;
            }
            FAIL() << harness.stderr_text();
        }
        const auto event = test::make_event(9, static_cast<std::int64_t>(std::time(nullptr)),
                                            {{"h", kChannel1.to_string()}, {"p", kPub1}}, "anyone there?");
        rig.relay->add_event(event);
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : received_lines(rig.log_path))
                if (line.find("Event ID: " + event.id.to_hex()) != std::string::npos) return true;
            return false;
        }, 60s));
        EXPECT_TRUE(harness.wait_stderr("cannot persist session ledger: ")) << harness.stderr_text();
        ::kill(harness.pid(), SIGTERM);
        EXPECT_EQ(harness.wait_exit(60s), 0);
    }
}

}  // namespace
}  // namespace zorv::acp
