/*
 * Tests the TPM-backed device key path against a ScriptedTpmBackend. The backend can force a
 * status on each NCrypt step, records call names and counts open handles. The tests check which
 * failing step and status mark an error unavailable rather than fatal, and that creation reaches
 * finalize with the backend's expected flags and policy. They check that an NTE_EXISTS collision
 * falls back to opening the existing key, and that exported public blobs and signature lengths are
 * checked. Nearly every case also checks that no handle stays open. The build's default backend
 * reports the provider as missing.
 */
#include "support/auth_fixture.hpp"

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/file_secret_store.hpp>
#include <zorv/auth/tpm.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/testing/scripted_tpm.hpp>

#include <gtest/gtest.h>

namespace zorv::auth {
namespace {

using test::TempDir;
using zorv::testing::ScriptedTpmBackend;
using Call = ScriptedTpmBackend::Call;
// The persisted key name passed to open_tpm_key and create_tpm_key, and used with add_key and
// has_key to seed and inspect the backend.
constexpr std::string_view kName = "Zorv-Device-zorv-device-v1";

// NotFound is success carrying an empty optional. Unavailable and Fatal are both errors and differ
// only in the unavailable flag.
enum class Expect { Found, NotFound, Unavailable, Fatal };

struct ClassCase {
    Call call;
    TpmStatus status;
    Expect expect;
    std::string_view operation;
};

// Which statuses mean "no TPM here": only those of the table, and key opening never.
TEST(TpmKeys, FailuresAreMarkedUnavailableOnlyWhereTheStepAllowsIt) {
    // At the provider step, a missing provider DLL or a deactivated TPM counts as no TPM, but
    // NTE_NOT_SUPPORTED is fatal. At OpenKey, NTE_BAD_KEYSET means the key is absent, and every
    // other listed status is fatal, even device or service ones.
    const ClassCase opening[] = {
        {Call::OpenStorageProvider, NTE_PROV_DLL_NOT_FOUND, Expect::Unavailable, "NCryptOpenStorageProvider"},
        {Call::OpenStorageProvider, TPM_E_DEACTIVATED, Expect::Unavailable, "NCryptOpenStorageProvider"},
        {Call::OpenStorageProvider, NTE_NOT_SUPPORTED, Expect::Fatal, "NCryptOpenStorageProvider"},
        {Call::OpenKey, NTE_BAD_KEYSET, Expect::NotFound, ""},
        {Call::OpenKey, NTE_DEVICE_NOT_FOUND, Expect::Fatal, "NCryptOpenKey"},
        {Call::OpenKey, TBS_E_SERVICE_DISABLED, Expect::Fatal, "NCryptOpenKey"},
    };
    for (const auto& c : opening) {
        SCOPED_TRACE(c.status);
        auto backend = std::make_shared<ScriptedTpmBackend>();
        // The key is seeded, so the forced status, not the key's absence, decides each outcome.
        backend->add_key(kName);
        // always applies the status to every call of that step. script, used further down, gives
        // the statuses of successive calls.
        backend->always(c.call, c.status);
        auto opened = open_tpm_key(backend, kName);
        if (c.expect == Expect::NotFound) {
            ASSERT_TRUE(opened.has_value());
            EXPECT_FALSE(opened->has_value());
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().unavailable, c.expect == Expect::Unavailable);
            // The error names the NCrypt operation that returned the forced status. Only the
            // NotFound row has an empty operation, and it never reaches this branch.
            EXPECT_EQ(opened.error().error, DeviceKeyError::tpm(std::string(c.operation), c.status));
        }
        // Success and failure alike must release every handle they opened.
        EXPECT_EQ(backend->live_handles(), 0u);
    }

    // For creation, provider-missing and unsupported-algorithm statuses at the provider, create or
    // finalize steps mean no TPM. A bad provider while setting the export policy, a device not
    // ready, or a bad keyset at finalize are fatal.
    const ClassCase creating[] = {
        {Call::OpenStorageProvider, TBS_E_TPM_NOT_FOUND, Expect::Unavailable, "NCryptOpenStorageProvider"},
        {Call::CreatePersistedKey, NTE_NOT_SUPPORTED, Expect::Unavailable, "NCryptCreatePersistedKey"},
        {Call::CreatePersistedKey, NTE_BAD_ALGID, Expect::Unavailable, "NCryptCreatePersistedKey"},
        {Call::CreatePersistedKey, NTE_DEVICE_NOT_READY, Expect::Fatal, "NCryptCreatePersistedKey"},
        {Call::SetProperty, NTE_BAD_PROVIDER, Expect::Fatal, "NCryptSetProperty(Export Policy)"},
        {Call::FinalizeKey, NTE_NOT_SUPPORTED, Expect::Unavailable, "NCryptFinalizeKey"},
        {Call::FinalizeKey, TPM_E_DISABLED, Expect::Unavailable, "NCryptFinalizeKey"},
        {Call::FinalizeKey, NTE_BAD_KEYSET, Expect::Fatal, "NCryptFinalizeKey"},
    };
    for (const auto& c : creating) {
        SCOPED_TRACE(c.status);
        auto backend = std::make_shared<ScriptedTpmBackend>();
        backend->always(c.call, c.status);
        auto created = create_tpm_key(backend, kName);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().unavailable, c.expect == Expect::Unavailable);
        EXPECT_EQ(created.error().error, DeviceKeyError::tpm(std::string(c.operation), c.status));
        // A failed creation leaves no persisted key, even when only finalize failed.
        EXPECT_FALSE(backend->has_key(kName));
        EXPECT_EQ(backend->live_handles(), 0u);
    }
}

TEST(TpmKeys, CreationCallsTheProviderWithNoExportAllowed) {
    auto backend = std::make_shared<ScriptedTpmBackend>();
    {
        auto created = create_tpm_key(backend, kName);
        ASSERT_TRUE(created.has_value()) << to_string(created.error().error);
        EXPECT_EQ(created->name(), kName);
        EXPECT_TRUE(backend->has_key(kName));
        // Two handles stay open while the returned key lives. Leaving the block closes them, as
        // the zero count after the block shows.
        EXPECT_EQ(backend->live_handles(), 2u);
    }
    // The backend refuses wrong flags, names or policies: reaching "finalize" means they were right.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"NCryptOpenStorageProvider", "NCryptCreatePersistedKey",
                                                          "NCryptSetProperty", "NCryptFinalizeKey"}));
    EXPECT_EQ(backend->live_handles(), 0u);
}

// Another process created the key meanwhile: open its key, or fail fatally when it cannot be opened.
TEST(TpmKeys, ExistsRaceOpensTheOtherProcessesKey) {
    struct Case {
        Call call;
        bool openable;
        std::string_view error;
    };
    // Openable rows seed the key so the fallback open succeeds. The other rows leave it absent, so
    // creation fails fatally and reports the creating step's own failure.
    const Case cases[] = {
        {Call::CreatePersistedKey, true, ""},
        {Call::FinalizeKey, true, ""},
        {Call::CreatePersistedKey, false, "TPM key operation NCryptCreatePersistedKey failed: 0x8009000f"},
        {Call::FinalizeKey, false, "TPM key operation NCryptFinalizeKey failed: 0x8009000f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto backend = std::make_shared<ScriptedTpmBackend>();
        if (c.openable) backend->add_key(kName);
        backend->script(c.call, {NTE_EXISTS});
        auto created = create_tpm_key(backend, kName);
        if (c.openable) {
            ASSERT_TRUE(created.has_value()) << to_string(created.error().error);
            // The fallback shows up as a final NCryptOpenKey call after the collided step.
            EXPECT_EQ(backend->calls().back(), "NCryptOpenKey");
        } else {
            ASSERT_FALSE(created.has_value());
            EXPECT_FALSE(created.error().unavailable);
            EXPECT_EQ(to_string(created.error().error), c.error);
        }
    }

    // The reopening's own failure is fatal, whatever its mark.
    auto backend = std::make_shared<ScriptedTpmBackend>();
    backend->script(Call::CreatePersistedKey, {NTE_EXISTS});
    // The first provider open serves the creation. The second serves the reopening and fails with
    // a status that opening alone would mark unavailable; here it must stay fatal.
    backend->script(Call::OpenStorageProvider, {TPM_SUCCESS, NTE_PROV_DLL_NOT_FOUND});
    auto created = create_tpm_key(backend, kName);
    ASSERT_FALSE(created.has_value());
    EXPECT_FALSE(created.error().unavailable);
    EXPECT_EQ(to_string(created.error().error), "TPM key operation NCryptOpenStorageProvider failed: 0x8009001e");
    EXPECT_EQ(backend->live_handles(), 0u);
}

TEST(TpmKeys, LoadOrCreateConvergesThroughTheExistsRace) {
    TempDir temp;
    FileSecretStore store(temp.path());
    auto backend = std::make_shared<ScriptedTpmBackend>();
    backend->add_key(kName);  // finalized by another process after this one looked
    // The first lookup is told the key is missing, then creation collides with the key seeded
    // above. The load must settle on that existing hardware key.
    backend->script(Call::OpenKey, {NTE_BAD_KEYSET});
    backend->script(Call::CreatePersistedKey, {NTE_EXISTS});
    auto key = load_or_create_device_key(DEVICE_KEY_SCOPE, store, backend);
    ASSERT_TRUE(key.has_value()) << to_string(key.error());
    EXPECT_EQ(key->kind(), DeviceKeyKind::Hardware);
    // A plain load afterwards must find the same key, compared through its public text.
    auto again = load_device_key(DEVICE_KEY_SCOPE, store, backend);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(device_key_text(**again), device_key_text(*key));
}

TEST(TpmKeys, ExportedPublicKeyMustBeAWellFormedBlob) {
    // Builds size bytes of fill, with magic and then key_length written little-endian into the
    // first eight bytes. When size is under eight, the writes are clipped.
    auto blob_of = [](std::uint32_t magic, std::uint32_t key_length, std::size_t size, std::uint8_t fill) {
        std::vector<std::uint8_t> blob(size, fill);
        for (int i = 0; i < 4 && static_cast<std::size_t>(i) < size; ++i) blob[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic >> (8 * i));
        for (int i = 0; i < 4 && static_cast<std::size_t>(4 + i) < size; ++i) blob[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(key_length >> (8 * i));
        return blob;
    };
    struct Case {
        std::string_view what;
        std::vector<std::uint8_t> blob;
    };
    // The rows around it bracket a valid blob: the expected magic, key length 32 and exactly 72
    // bytes. Each row breaks one of these; the last keeps the header right but fills the rest with
    // ones, which is not a curve point.
    const Case cases[] = {
        {"wrong magic", blob_of(0x32534345, 32, 72, 0)},
        {"wrong key length", blob_of(TPM_PUBLIC_BLOB_MAGIC, 48, 72, 0)},
        {"short", blob_of(TPM_PUBLIC_BLOB_MAGIC, 32, 71, 0)},
        {"long", blob_of(TPM_PUBLIC_BLOB_MAGIC, 32, 73, 0)},
        {"not on the curve", blob_of(TPM_PUBLIC_BLOB_MAGIC, 32, 72, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        FileSecretStore store(temp.path());
        auto backend = std::make_shared<ScriptedTpmBackend>();
        backend->add_key(kName);
        backend->set_export_blob(c.blob);
        auto loaded = load_device_key(DEVICE_KEY_SCOPE, store, backend);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(to_string(loaded.error()), "stored device key is corrupt");
        EXPECT_EQ(backend->live_handles(), 0u);
        // A corrupt hardware key must not cause the load to write anything into the file store.
        EXPECT_TRUE(test::file_names(temp.path()).empty());
    }

    auto backend = std::make_shared<ScriptedTpmBackend>();
    backend->add_key(kName);
    // Unlike a malformed blob, an export failure is reported as the NCryptExportKey status itself.
    backend->always(Call::ExportKey, NTE_DEVICE_NOT_READY);
    TempDir temp;
    FileSecretStore store(temp.path());
    auto loaded = load_device_key(DEVICE_KEY_SCOPE, store, backend);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(to_string(loaded.error()), "TPM key operation NCryptExportKey failed: 0x80090030");
    EXPECT_EQ(backend->live_handles(), 0u);
}

TEST(TpmKeys, HardwareSigningChecksStatusAndLength) {
    TempDir temp;
    FileSecretStore store(temp.path());
    auto backend = std::make_shared<ScriptedTpmBackend>();
    backend->add_key(kName);
    auto loaded = load_device_key(DEVICE_KEY_SCOPE, store, backend);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const DeviceKey key = **loaded;

    // Only the next SignHash call fails; the call after it succeeds, as signed_after shows.
    backend->script(Call::SignHash, {NTE_DEVICE_NOT_READY});
    auto failed = sign_with_device_key(key, platform::as_bytes("m"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), "TPM key operation NCryptSignHash failed: 0x80090030");

    // A failed signing does not keep the key's lock closed.
    auto signed_after = sign_with_device_key(key, platform::as_bytes("m"));
    ASSERT_TRUE(signed_after.has_value());
    // OpenSSL checks the signature under the key's public text, independently of the backend.
    EXPECT_TRUE(test::openssl_verifies(device_key_text(key), "m", *signed_after));

    // Signatures one byte short of 64 and one byte over are both refused as a corrupt key.
    for (std::uint32_t length : {63u, 65u}) {
        backend->set_signature_length(length);
        auto short_one = sign_with_device_key(key, platform::as_bytes("m"));
        ASSERT_FALSE(short_one.has_value());
        EXPECT_EQ(to_string(short_one.error()), "stored device key is corrupt");
    }
}

TEST(TpmKeys, BuildBackendHasNoProvider) {
    // This build's backend has no provider, so opening fails at the first step and is marked
    // unavailable rather than fatal.
    auto opened = open_tpm_key(default_tpm_backend(), kName);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().unavailable);
    EXPECT_EQ(to_string(opened.error().error), "TPM key operation NCryptOpenStorageProvider failed: 0x8009001e");
}

}  // namespace
}  // namespace zorv::auth
