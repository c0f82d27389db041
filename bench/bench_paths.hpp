// Where the benches that run the built programs find them: beside the bench's own build folder.
#pragma once

#include <filesystem>

namespace zorv::bench {

inline std::filesystem::path build_dir() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

}  // namespace zorv::bench
