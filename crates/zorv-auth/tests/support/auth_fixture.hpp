// Shared pieces of the device key tests: a private temporary directory, file helpers, and the
// independent check of a device signature by OpenSSL that the other crates' tests use too.
#pragma once

#include <zorv/auth/device_key.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/device_tag_check.hpp>
#include <zorv/testing/temp_dir.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace zorv::auth::test {

using zorv::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    auto bytes = platform::hex_decode(hex);
    if (!bytes) throw std::runtime_error("bad hex in test");
    return *bytes;
}

using zorv::testing::openssl_verifies;

}  // namespace zorv::auth::test
