// Shared pieces of the device key tests: a private temporary directory, file helpers, and an
// independent check of a device signature with OpenSSL's own ECDSA verification.
#pragma once

#include <zorv/auth/device_key.hpp>
#include <zorv/platform/encoding.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// Owns a fresh directory made by mkdtemp under the system temp path. Copying is deleted, and no
// move is declared, so one object owns the directory and removes it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-auth-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
        // std::string. A null return means no directory was made.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        // Removal errors land in ec instead of being thrown from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Binary
    // mode keeps the bytes as given and replaces any existing file.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    // A missing file yields an empty string, because nothing is inserted from a stream that failed
    // to open.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Lists only the immediate entries. Sorting makes comparisons independent of directory
    // iteration order.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // 0 stands for a path that cannot be stat'ed. The mask keeps the permission, setuid, setgid
    // and sticky bits and drops the file type.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    auto bytes = platform::hex_decode(hex);
    // Throws instead of returning empty bytes, so a malformed literal in a test fails loudly.
    if (!bytes) throw std::runtime_error("bad hex in test");
    return *bytes;
}

// ECDSA P-256 / SHA-256 verification by OpenSSL under a compressed public key given as hex.
inline bool openssl_verifies(std::string_view public_key_hex, std::string_view message,
                             std::span<const std::uint8_t> signature) {
    // The signature is r then s, each 32 big-endian bytes. Any other length is refused before
    // OpenSSL is called.
    if (signature.size() != 64) return false;
    auto public_key = unhex(public_key_hex);
    // OSSL_PARAM_construct_utf8_string takes a mutable buffer, hence the local array. A size of 0
    // lets OpenSSL measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // Imports an EVP_PKEY from the group name and the public point. The import context is freed
    // whether the import succeeded or not.
    const bool decoded = from && EVP_PKEY_fromdata_init(from) == 1 &&
                         EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(from);
    if (!decoded) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig on the next lines also frees
    // r and s.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // EVP_DigestVerify expects a DER signature, so the raw r‖s pair is re-encoded. i2d allocates
    // der, which OPENSSL_free releases below.
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest is SHA-256, computed by OpenSSL here, so message is the raw text, not a hash. A
    // DER length of 0 or less short-circuits the check to false.
    const bool ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace zorv::auth::test
