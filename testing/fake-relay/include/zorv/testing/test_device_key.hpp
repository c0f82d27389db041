// A device key for tests, made fresh in memory (ECDSA P-256): it tags an unsigned event the way the
// harness's device key does, so that the fake relay's check of the tag passes, without any key store.
#pragma once

#include <zorv/platform/nostr.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorv::testing {

class TestDeviceKey {
public:
    TestDeviceKey();
    ~TestDeviceKey();
    TestDeviceKey(const TestDeviceKey&) = delete;
    TestDeviceKey& operator=(const TestDeviceKey&) = delete;

    // 66 lower-case hex characters: the compressed public key.
    std::string key_text() const;
    // 128 lower-case hex characters, r then s, over SHA-256 of `message`.
    std::string sign(const std::string& message) const;
    // The event with ["device", key text, signature] appended: the signature covers the proof message
    // of the event with that tag's third string blank.
    platform::nostr::UnsignedEvent tagged(platform::nostr::UnsignedEvent event) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How the fake relay judges an event's device tag: none without a tag named "device", empty when
// it verifies, else why not.
std::optional<std::string> device_tag_problem(const platform::nostr::Event& event);
std::optional<std::string> device_tag_problem(const platform::nostr::UnsignedEvent& event);

}  // namespace zorv::testing
