// An environment of a test's own, for the readers that take an EnvLookup.
#pragma once

#include <zorv/platform/env.hpp>

#include <map>
#include <string>

namespace zorv::token_broker::test {

inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace zorv::token_broker::test
