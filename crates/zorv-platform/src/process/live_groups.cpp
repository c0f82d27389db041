// The registries of what a direct end of the process takes along: the process groups it kills
// first and the folders it removes.
#include <zorv/platform/process.hpp>

#include <signal.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace zorv::platform {
namespace {

// One mutex guards both tables. groups is a multiset, so a pgid registered by two LiveGroups stays
// until both release it.
struct Registry {
    std::mutex mutex;
    std::multiset<pid_t> groups;
    std::map<std::uint64_t, std::string> folders;
    std::uint64_t next_folder = 1;
};

// Never destroyed: an exit path may still call into it while static objects go.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

LiveGroup::LiveGroup(pid_t pgid) : pgid_(pgid) {
    // Ids of zero or below are never registered, and release ignores them too.
    if (pgid_ <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pgid_);
}

LiveGroup& LiveGroup::operator=(LiveGroup&& o) noexcept {
    if (this != &o) {
        release();
        // The source is left at -1, so releasing it later does nothing.
        pgid_ = std::exchange(o.pgid_, -1);
    }
    return *this;
}

void LiveGroup::release() noexcept {
    if (pgid_ <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Erases a single entry, so other holders of the same pgid stay registered.
    if (auto it = r.groups.find(pgid_); it != r.groups.end()) r.groups.erase(it);
    pgid_ = -1;
}

void kill_live_groups() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Every registered group gets SIGKILL while the lock is held. Entries stay in the table and
    // killpg failures are ignored.
    for (pid_t g : r.groups) ::killpg(g, SIGKILL);
}

LiveFolder::LiveFolder(std::string path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Ids start at 1, so 0 marks a released or moved-from LiveFolder.
    id_ = r.next_folder++;
    r.folders.emplace(id_, std::move(path));
}

LiveFolder& LiveFolder::operator=(LiveFolder&& o) noexcept {
    if (this != &o) {
        release();
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void LiveFolder::release() noexcept {
    if (id_ == 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.folders.erase(id_);
    id_ = 0;
}

void remove_live_folders() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, path] : r.folders) {
        // Converting the path or remove_all can still throw, for example on allocation. Catching
        // here lets the other folders be tried and keeps the exception from leaving this noexcept
        // function, which would terminate. Entries stay registered afterwards.
        try {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        } catch (...) {
        }
    }
}

std::size_t live_group_count() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.groups.size();
}

}  // namespace zorv::platform
