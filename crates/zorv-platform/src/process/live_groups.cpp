// The registry of the process groups that a direct end of the process kills first.
#include <zorv/platform/process.hpp>

#include <signal.h>

#include <mutex>
#include <set>

namespace zorv::platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::multiset<pid_t> groups;
};

// Never destroyed: an exit path may still call into it while static objects go.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

LiveGroup::LiveGroup(pid_t pgid) : pgid_(pgid) {
    if (pgid_ <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pgid_);
}

LiveGroup& LiveGroup::operator=(LiveGroup&& o) noexcept {
    if (this != &o) {
        release();
        pgid_ = std::exchange(o.pgid_, -1);
    }
    return *this;
}

void LiveGroup::release() noexcept {
    if (pgid_ <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.groups.find(pgid_); it != r.groups.end()) r.groups.erase(it);
    pgid_ = -1;
}

void kill_live_groups() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (pid_t g : r.groups) ::killpg(g, SIGKILL);
}

std::size_t live_group_count() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.groups.size();
}

}  // namespace zorv::platform
