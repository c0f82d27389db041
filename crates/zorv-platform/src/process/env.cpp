/*
 * Returns a lookup that reads the live process environment on each call, giving nothing for unset
 * names.
 */
#include <zorv/platform/env.hpp>

#include <cstdlib>

namespace zorv::platform {

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

}  // namespace zorv::platform
