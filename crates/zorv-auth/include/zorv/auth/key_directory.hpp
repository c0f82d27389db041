// Where this machine's device key files live, for the harness and the git helpers alike.
#pragma once

#include <zorv/auth/device_key.hpp>
#include <zorv/platform/env.hpp>

#include <filesystem>

namespace zorv::auth {

// LOCALAPPDATA when it is non-empty and absolute; else $XDG_DATA_HOME when absolute; else
// $HOME/.local/share (HOME absolute); then "zorv/device-keys". When none resolves, the `Store`
// error "no local data directory".
DeviceKeyResult<std::filesystem::path> device_key_directory(const platform::EnvLookup& env = platform::process_env());

}  // namespace zorv::auth
