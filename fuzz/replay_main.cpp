// Replays every file of the corpus folders given after a target's name through that fuzz target
// once, so the ordinary test run checks that no saved input crashes or trips an assertion.
#include "replay_targets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder>...\n");
        return 2;
    }
    const zorv::fuzz::ReplayTarget* target = zorv::fuzz::replay_targets;
    while (target->name != nullptr && std::strcmp(target->name, argv[1]) != 0) ++target;
    if (target->name == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path dir{argv[i]};
        if (!std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "corpus folder not found: %s\n", argv[i]);
            return 1;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            target->one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs from %s\n", count, target->name);
    return 0;
}
