// The fuzz targets that fuzz_replay knows, by name; the list ends with an entry of null name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::fuzz {

struct ReplayTarget {
    const char* name;
    int (*one_input)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget replay_targets[];

}  // namespace zorv::fuzz
