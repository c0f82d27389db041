// Whether anything of a process group still runs: every live (not zombie) process whose group id
// is the given one, read from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zorv::acp::testing {

inline std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // After the command's closing parenthesis: state, parent, group.
        const auto paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size()) continue;
        char state = 0;
        long ppid = 0, group = 0;
        if (std::sscanf(text.c_str() + paren + 2, "%c %ld %ld", &state, &ppid, &group) != 3) continue;
        if (group == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

// Waits (in real time) until no live process is left in the group.
inline bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!live_group_members(pgid).empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        ::usleep(10'000);
    }
    return true;
}

}  // namespace zorv::acp::testing
