/*
 * Drives load_device_key, load_or_create_device_key and sign_with_device_key against a temporary
 * FileSecretStore and, in most tests, a ScriptedTpmBackend whose calls can be made to fail. A
 * software key is stored as 64 hex digits in '<scope>.key'. A hardware key stays in the backend
 * and leaves only a '<scope>#tpm.key' marker holding the hex SHA-256 of its public key. The tests
 * pin down when the TPM is tried, when a software key is the fallback, which failures are fatal,
 * that every handle is released, and that racing threads or processes settle on one key.
 */
#include "support/auth_fixture.hpp"

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/file_secret_store.hpp>
#include <zorv/auth/tpm.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/process_driver.hpp>
#include <zorv/testing/scripted_tpm.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace zorv::auth {
namespace {

using test::TempDir;
using zorv::testing::ScriptedTpmBackend;
using Call = ScriptedTpmBackend::Call;
namespace fs = std::filesystem;

// DEVICE_KEY_SCOPE comes from the build; the file names used below expect it to be
// "zorv-device-v1".
constexpr std::string_view kScope = DEVICE_KEY_SCOPE;
// Name under which the scripted backend is expected to hold the hardware key; has_key on it tells
// whether a TPM key was left behind.
constexpr std::string_view kTpmKeyName = "Zorv-Device-zorv-device-v1";
// The group order n of P-256.
constexpr std::string_view kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Errors are compared by their exact display text, so this helper keeps the checks short.
std::string text_of(const DeviceKeyError& e) { return to_string(e); }

// Every test gets its own temporary directory. The store's 'keys' subdirectory is not made up
// front, so tests can check that a call created nothing. The backend starts out working unless a
// test scripts a failure.
struct Fixture : ::testing::Test {
    TempDir temp;
    fs::path dir = temp.path() / "keys";
    FileSecretStore store{dir};
    std::shared_ptr<ScriptedTpmBackend> tpm = std::make_shared<ScriptedTpmBackend>();

    // The store maps a name to '<name>.key'. The marker's name is the scope with '#tpm' appended.
    fs::path key_file() const { return dir / "zorv-device-v1.key"; }
    fs::path marker_file() const { return dir / "zorv-device-v1#tpm.key"; }
    // The store directory does not exist yet, so it is made before a file is planted in it.
    void put(const fs::path& file, std::string_view text) {
        fs::create_directories(dir);
        test::write_file(file, text);
    }
    // Every OpenStorageProvider call returns NTE_PROV_DLL_NOT_FOUND, the status these tests use
    // for a machine with no TPM provider.
    void tpm_unavailable() { tpm->always(Call::OpenStorageProvider, NTE_PROV_DLL_NOT_FOUND); }
};

using DeviceKeyFlows = Fixture;

// A valid scope has 1 to 64 characters drawn from letters, digits, '-', '.' and '_'. Empty, 65
// characters, '/', '\\', a space and '#' are all refused by both entry points.
TEST_F(DeviceKeyFlows, ScopeIsCheckedBeforeTheTpmOrTheStore) {
    const std::string longest(64, 'a');
    struct Case {
        std::string scope;
        bool valid;
    };
    const Case cases[] = {
        {"", false},          {std::string(65, 'a'), false}, {"a/b", false},         {"a\\b", false},
        {"a b", false},       {"a#tpm", false},              {"zorv-device-v1", true}, {longest, true},
        {"Az09-._", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        // Each case gets a fresh directory and backend, so a key made for one valid scope cannot
        // leak into a later case, and the 'keys' check starts from nothing.
        TempDir own;
        const FileSecretStore here(own.path() / "keys");
        auto tpm_here = std::make_shared<ScriptedTpmBackend>();
        auto loaded = load_device_key(c.scope, here, tpm_here);
        auto created = load_or_create_device_key(c.scope, here, tpm_here);
        if (c.valid) {
            EXPECT_TRUE(loaded.has_value());
            EXPECT_TRUE(created.has_value());
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(text_of(loaded.error()), "invalid device key scope");
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(created.error().kind, DeviceKeyErrorKind::InvalidScope);
            // The backend recorded no call and no directory exists, so the scope is rejected
            // before either the TPM or the store is touched.
            EXPECT_TRUE(tpm_here->calls().empty());
            EXPECT_FALSE(fs::exists(own.path() / "keys"));
        }
    }
}

TEST_F(DeviceKeyFlows, UnavailableTpmWithoutMarkerOrKeyLoadsNothingAndCreatesASoftwareKey) {
    // The build's own backend: no provider on this machine.
    auto none = load_device_key(kScope, store);
    // Having no key is a success holding an empty optional, and loading alone must not create the
    // store directory.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(dir));

    auto created = load_or_create_device_key(kScope, store);
    ASSERT_TRUE(created.has_value()) << text_of(created.error());
    EXPECT_EQ(created->kind(), DeviceKeyKind::Software);
    // The new software key is a 32-byte scalar written as 64 lower-case hex digits. Because the
    // TPM path was not taken, no marker is written.
    const std::string stored = test::read_file(key_file());
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker_file()));

    // Both a plain load and a second create return the stored key rather than a fresh one.
    auto again = load_device_key(kScope, store);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(device_key_text(**again), device_key_text(*created));
    auto created_again = load_or_create_device_key(kScope, store);
    ASSERT_TRUE(created_again.has_value());
    EXPECT_EQ(device_key_text(*created_again), device_key_text(*created));
}

// The marker says a hardware key was made here. So when the TPM cannot be opened, both calls fail
// with the TPM error instead of using the software key that is also present. The text names the
// failing call and its status as 8 hex digits.
TEST_F(DeviceKeyFlows, MarkerWithUnavailableTpmRefusesEvenAnExistingSoftwareKey) {
    tpm_unavailable();
    put(key_file(), std::string(63, '0') + "1");
    put(marker_file(), std::string(64, 'a'));
    const std::string expected = "TPM key operation NCryptOpenStorageProvider failed: 0x8009001e";
    auto loaded = load_device_key(kScope, store, tpm);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, DeviceKeyErrorKind::Tpm);
    EXPECT_EQ(text_of(loaded.error()), expected);
    auto created = load_or_create_device_key(kScope, store, tpm);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(text_of(created.error()), expected);

    // The marker's content is still parsed. Text that is not 64 hex digits is reported as
    // corruption, not as the TPM failure.
    put(marker_file(), "not a value");
    auto corrupt = load_device_key(kScope, store, tpm);
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(text_of(corrupt.error()), "stored device key is corrupt");
}

// The backend works but holds no key named kTpmKeyName, so the software key file is used. The
// marker's value, which matches no public key, is never checked.
TEST_F(DeviceKeyFlows, WorkingTpmWithoutTheKeyUsesTheSoftwareKeyWithoutConsultingTheMarker) {
    // Scalar d = 1: 63 zeros and then '1'.
    put(key_file(), std::string(63, '0') + "1");
    put(marker_file(), std::string(64, 'a'));
    auto loaded = load_device_key(kScope, store, tpm);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->kind(), DeviceKeyKind::Software);
    // d = 1: the public key is the generator.
    EXPECT_EQ(device_key_text(**loaded), "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    auto created = load_or_create_device_key(kScope, store, tpm);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind(), DeviceKeyKind::Software);
    // Creation with a software key present neither makes a TPM key nor leaves a handle open.
    EXPECT_FALSE(tpm->has_key(kTpmKeyName));
    EXPECT_EQ(tpm->live_handles(), 0u);
}

// The stored scalar must satisfy 0 < d < n. Zero, n itself and the all-f value above n are
// corrupt, and n - 1 is the largest value accepted.
TEST_F(DeviceKeyFlows, StoredScalarMustLieInTheGroup) {
    struct Case {
        std::string hex;
        bool valid;
    };
    // n ends in '1', so changing its last digit to '0' gives n - 1.
    std::string n_minus_1(kOrderHex);
    n_minus_1.back() = '0';
    const Case cases[] = {{std::string(64, '0'), false}, {std::string(kOrderHex), false},
                          {std::string(64, 'f'), false}, {n_minus_1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // Cases share the fixture's store, and each one overwrites the same key file.
        put(key_file(), c.hex);
        auto loaded = load_device_key(kScope, store);
        if (c.valid) {
            EXPECT_TRUE(loaded.has_value() && loaded->has_value());
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(text_of(loaded.error()), "stored device key is corrupt");
            // Creation does not replace a corrupt key: it returns the same error and the file
            // keeps its text.
            auto created = load_or_create_device_key(kScope, store);
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(text_of(created.error()), "stored device key is corrupt");
            EXPECT_EQ(test::read_file(key_file()), c.hex);
        }
    }
}

// With a working backend and an empty store, load finds nothing. Create then makes a persisted TPM
// key and writes only the marker, with no software key file. A later load reuses that marker
// without rewriting it.
TEST_F(DeviceKeyFlows, WorkingTpmCreatesAHardwareKeyAndWritesTheMarkerOnce) {
    auto none = load_device_key(kScope, store, tpm);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto created = load_or_create_device_key(kScope, store, tpm);
    ASSERT_TRUE(created.has_value()) << text_of(created.error());
    EXPECT_EQ(created->kind(), DeviceKeyKind::Hardware);
    EXPECT_TRUE(tpm->has_key(kTpmKeyName));
    EXPECT_FALSE(fs::exists(key_file()));
    const auto expected_marker = platform::hex_encode(platform::sha256(platform::ByteView(created->public_key())));
    EXPECT_EQ(test::read_file(marker_file()), expected_marker);
    // The marker's inode is recorded before and after the load, showing the file was not replaced.
    struct stat first {};
    ASSERT_EQ(::stat(marker_file().c_str(), &first), 0);

    auto loaded = load_device_key(kScope, store, tpm);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->kind(), DeviceKeyKind::Hardware);
    EXPECT_EQ(device_key_text(**loaded), device_key_text(*created));
    struct stat second {};
    ASSERT_EQ(::stat(marker_file().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(test::read_file(marker_file()), expected_marker);

    // Both handles stay open while a copy lives, and are released with the last one.
    EXPECT_EQ(tpm->live_handles(), 4u);
    DeviceKey copy = *created;
    // Replacing both results destroys the original keys. The copy still holds the handles it
    // shares with created, and loaded's two are released, so the count drops from 4 to 2.
    created = std::unexpected(DeviceKeyError::corrupt());
    loaded = std::unexpected(DeviceKeyError::corrupt());
    EXPECT_EQ(tpm->live_handles(), 2u);
    // Signing through the copy shows the shared handles still work. OpenSSL checks the signature
    // against the compressed public key.
    auto signature = sign_with_device_key(copy, platform::as_bytes("hello"));
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(test::openssl_verifies(device_key_text(copy), "hello", *signature));
}

// NTE_NOT_SUPPORTED, NTE_BAD_ALGID and TBS_E_TPM_NOT_FOUND count as "no usable TPM" and lead to a
// software key. The other statuses are fatal and leave the directory empty. Either way the backend
// ends with no key named kTpmKeyName and no live handle.
TEST_F(DeviceKeyFlows, CreationTheTpmCannotDoFallsBackOnlyWhenUnavailable) {
    struct Case {
        Call call;
        TpmStatus status;
        std::string error;  // empty: a software key
    };
    const Case cases[] = {
        {Call::CreatePersistedKey, NTE_NOT_SUPPORTED, ""},
        {Call::FinalizeKey, NTE_BAD_ALGID, ""},
        {Call::FinalizeKey, TBS_E_TPM_NOT_FOUND, ""},
        {Call::CreatePersistedKey, NTE_DEVICE_NOT_READY, "TPM key operation NCryptCreatePersistedKey failed: 0x80090030"},
        {Call::SetProperty, NTE_DEVICE_NOT_FOUND, "TPM key operation NCryptSetProperty(Export Policy) failed: 0x80090035"},
        {Call::OpenKey, NTE_DEVICE_NOT_FOUND, "TPM key operation NCryptOpenKey failed: 0x80090035"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir own;
        // The store sits at the temp root itself, so file_names lists exactly what creation wrote.
        FileSecretStore here(own.path());
        auto backend = std::make_shared<ScriptedTpmBackend>();
        backend->always(c.call, c.status);
        auto created = load_or_create_device_key(kScope, here, backend);
        if (c.error.empty()) {
            ASSERT_TRUE(created.has_value()) << text_of(created.error());
            EXPECT_EQ(created->kind(), DeviceKeyKind::Software);
            EXPECT_TRUE(fs::exists(own.path() / "zorv-device-v1.key"));
        } else {
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(text_of(created.error()), c.error);
            EXPECT_TRUE(test::file_names(own.path()).empty());
        }
        EXPECT_FALSE(backend->has_key(kTpmKeyName));
        EXPECT_EQ(backend->live_handles(), 0u);
    }
}

// A fatal status at each step of creating a hardware key and signing with it: reported as that
// step's error, no software key in its place, every handle released.
TEST_F(DeviceKeyFlows, AFatalTpmFailureAtAnyStepIsReportedAndReleasesEveryHandle) {
    // fail_at makes the step-th backend call return the status. step grows until it passes the
    // number of calls the whole create-and-sign exchange makes. At that point nothing failed and
    // the loop stops.
    for (std::size_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        TempDir own;
        const FileSecretStore here(own.path() / "keys");
        auto backend = std::make_shared<ScriptedTpmBackend>();
        backend->fail_at(step, NTE_DEVICE_NOT_READY);
        std::optional<std::string> failure;
        {
            auto created = load_or_create_device_key(kScope, here, backend);
            if (!created) {
                failure = text_of(created.error());
            } else if (auto signature = sign_with_device_key(*created, platform::as_bytes("m")); !signature) {
                failure = text_of(signature.error());
            } else {
                EXPECT_TRUE(test::openssl_verifies(device_key_text(*created), "m", *signature));
            }
        }
        EXPECT_EQ(backend->live_handles(), 0u);
        const auto calls = backend->calls();
        if (step > calls.size()) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_GE(step, 7u);  // the loop went through the whole exchange, signing included
            break;
        }
        // calls[step - 1] is the name of the call that was made to fail, and the error text must
        // begin with it.
        ASSERT_TRUE(failure.has_value()) << calls[step - 1];
        EXPECT_TRUE(failure->starts_with("TPM key operation " + calls[step - 1])) << *failure;
        EXPECT_TRUE(failure->ends_with(" failed: 0x80090030")) << *failure;
        // A fatal failure at any step never falls back to writing a software key.
        EXPECT_FALSE(fs::exists(own.path() / "keys" / "zorv-device-v1.key"));
    }
}

// Eight threads share one store and one backend. Every thread must report the same text, a
// 66-character compressed public key, and only the marker file may remain. An error in any thread
// would break the equality.
TEST_F(DeviceKeyFlows, ConcurrentCreatorsOnTheHardwarePathEndWithOneKey) {
    constexpr int kThreads = 8;
    std::vector<std::string> texts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto key = load_or_create_device_key(kScope, store, tpm);
            texts[static_cast<std::size_t>(i)] = key ? device_key_text(*key) : text_of(key.error());
        });
    for (auto& t : threads) t.join();
    for (const auto& t : texts) EXPECT_EQ(t, texts.front());
    EXPECT_EQ(texts.front().size(), 66u);
    EXPECT_EQ(tpm->live_handles(), 0u);
    EXPECT_EQ(test::file_names(dir), std::vector<std::string>{"zorv-device-v1#tpm.key"});
}

TEST_F(DeviceKeyFlows, EightProcessesCreatingAtOnceEndWithOneKey) {
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<testing::ProcessDriver>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<testing::ProcessDriver>(
            [this] {
                // Each child blocks until it reads a newline, so all eight exist before any of
                // them starts creating.
                char c = 0;
                while (::read(0, &c, 1) == 1 && c != '\n') {
                }
                // No backend is passed here, so the children race on the software path and must
                // agree on one key file.
                auto key = load_or_create_device_key(kScope, store);
                const std::string line = (key ? device_key_text(*key) : "error: " + text_of(key.error())) + "\n";
                (void)!::write(1, line.data(), line.size());
                ::_exit(0);
            },
            testing::Stdin::Pipe));
    // The children are released only after all of them have been started.
    for (auto& child : children) child->send("go");
    std::vector<std::string> texts;
    for (auto& child : children) {
        auto outcome = child->finish();
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        texts.push_back(outcome.out);
    }
    // 66 hex characters of the key plus the newline the child writes.
    ASSERT_EQ(texts.front().size(), 67u) << texts.front();
    for (const auto& t : texts) EXPECT_EQ(t, texts.front());
    EXPECT_EQ(test::file_names(dir), std::vector<std::string>{"zorv-device-v1.key"});
    auto loaded = load_device_key(kScope, store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(device_key_text(**loaded) + "\n", texts.front());
}

// RFC 6979, appendix A.2.5: P-256 with SHA-256.
TEST_F(DeviceKeyFlows, SoftwareSignaturesFollowRfc6979) {
    // The scalar is stored in upper case, which the store accepts.
    put(key_file(), "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    auto loaded = load_device_key(kScope, store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const DeviceKey& key = **loaded;
    EXPECT_EQ(device_key_text(key), "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    struct Case {
        std::string_view message, r, s;
    };
    const Case cases[] = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto signature = sign_with_device_key(key, platform::as_bytes(c.message));
        ASSERT_TRUE(signature.has_value());
        // A signature is 64 raw bytes, r followed by s. Software signing is deterministic, so each
        // message gives exactly this pair.
        EXPECT_EQ(platform::hex_encode(*signature), std::string(c.r) + std::string(c.s));
        EXPECT_TRUE(test::openssl_verifies(device_key_text(key), c.message, *signature));
    }
}

// TPM statuses are printed as 0x followed by 8 zero-padded lower-case hex digits; for example 0x1f
// becomes 0x0000001f.
TEST(DeviceKeyError, DisplayTexts) {
    struct Case {
        DeviceKeyError error;
        std::string_view text;
    };
    const Case cases[] = {
        {DeviceKeyError::invalid_scope(), "invalid device key scope"},
        {DeviceKeyError::tpm("NCryptSignHash", 0x80090030), "TPM key operation NCryptSignHash failed: 0x80090030"},
        {DeviceKeyError::tpm("NCryptOpenKey", 0x1f), "TPM key operation NCryptOpenKey failed: 0x0000001f"},
        {DeviceKeyError::secure_enclave("SecKeyCreateSignature", "denied"),
         "Secure Enclave key operation SecKeyCreateSignature failed: denied"},
        {DeviceKeyError::store("no local data directory"), "device key store: no local data directory"},
        {DeviceKeyError::file("Permission denied"), "device key file: Permission denied"},
        {DeviceKeyError::corrupt(), "stored device key is corrupt"},
        {DeviceKeyError::already_tagged(), "event already has a device tag"},
        {DeviceKeyError::tag("bad"), "device tag: bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace zorv::auth
