// This process's environment, read through a replaceable lookup so that configuration readers can
// be tested with an environment of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zorv::platform {

// The raw bytes of one variable (an empty value counts as set), or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in this process's environment at the time of each call.
EnvLookup process_env();

}  // namespace zorv::platform
