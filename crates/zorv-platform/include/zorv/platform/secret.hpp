// Secret text and bytes: zeroed when released, never printed. Read them with `expose()` only.
#pragma once

#include <zorv/platform/crypto.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

namespace zorv::platform {

// Overwrites the whole buffer of `s` (its spare capacity too) and empties it.
void wipe(std::string& s);
void wipe(Bytes& b);

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string&& text);      // takes the buffer and wipes what moving leaves behind
    explicit SecretString(std::string_view text);   // copies; the caller wipes its own copy
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { wipe(value_); }

    [[nodiscard]] std::string_view expose() const noexcept { return value_; }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
    void clear() noexcept { wipe(value_); }

    // Constant-time comparison.
    friend bool operator==(const SecretString& a, const SecretString& b) {
        return constant_time_equal(a.value_, b.value_);
    }
    friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

private:
    std::string value_;
};

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes&& bytes) noexcept : value_(std::move(bytes)) {}
    explicit SecretBytes(ByteView bytes) : value_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::size_t size) : value_(size, 0) {}
    SecretBytes(const SecretBytes& other) : value_(other.value_) {}
    SecretBytes(SecretBytes&& other) noexcept : value_(std::move(other.value_)) { other.value_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(value_); }

    [[nodiscard]] ByteView expose() const noexcept { return value_; }
    [[nodiscard]] std::span<std::uint8_t> expose_mut() noexcept { return value_; }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return constant_time_equal(a.value_, b.value_);
    }
    friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

private:
    Bytes value_;
};

}  // namespace zorv::platform
