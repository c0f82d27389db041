#include <zorv/platform/secret.hpp>

namespace zorv::platform {

void wipe(std::string& s) {
    // Zero the spare capacity as well: earlier contents may linger there.
    s.resize(s.capacity());
    secure_zero(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) {
    b.resize(b.capacity());
    secure_zero(b.data(), b.size());
    b.clear();
}

SecretString::SecretString(std::string&& text) : value_(std::move(text)) {
    // A short string is copied out of its inline buffer by the move; clear what stayed behind.
    wipe(text);
}

SecretString::SecretString(std::string_view text) : value_(text) {}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
    wipe(other.value_);
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe(value_);
        value_ = other.value_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe(value_);
        value_ = std::move(other.value_);
        wipe(other.value_);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe(value_);
        value_ = other.value_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(value_);
        value_ = std::move(other.value_);
        other.value_.clear();
    }
    return *this;
}

}  // namespace zorv::platform
