// The `SecretStore` of this system: each value in a file of its own, "<name>.key" in one directory,
// as 64 lower-case hex digits. Writes are create-only and atomic (a flushed temporary file, then a
// hard link); files are made 0600 and the directories the store creates 0700.
#pragma once

#include <zorv/auth/device_key.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorv::auth {

class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

    DeviceKeyResult<std::optional<SecretValue>> read(std::string_view name) const override;
    DeviceKeyResult<WriteNewOutcome> write_new(std::string_view name, const SecretValue& value) const override;
    DeviceKeyResult<void> remove(std::string_view name) const override;

private:
    std::filesystem::path directory_;
};

}  // namespace zorv::auth
