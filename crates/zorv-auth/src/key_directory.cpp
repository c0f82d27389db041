/*
 * Picks the device key directory from the environment: LOCALAPPDATA, then XDG_DATA_HOME, then HOME
 * plus .local/share, and appends zorv/device-keys.
 */
#include <zorv/auth/key_directory.hpp>

namespace zorv::auth {
namespace {

// Gives none when the variable is unset, empty or relative, so the caller moves on to the next
// candidate.
std::optional<std::filesystem::path> absolute_value(const platform::EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

DeviceKeyResult<std::filesystem::path> device_key_directory(const platform::EnvLookup& env) {
    auto base = absolute_value(env, "LOCALAPPDATA");
    if (!base) base = absolute_value(env, "XDG_DATA_HOME");
    if (!base)
        if (auto home = absolute_value(env, "HOME")) base = *home / ".local" / "share";
    // This fails only when none of the three variables yields an absolute path.
    if (!base) return std::unexpected(DeviceKeyError::store("no local data directory"));
    return *base / "zorv" / "device-keys";
}

}  // namespace zorv::auth
