/*
 * Tests FileSecretStore, which keeps each named 32-byte SecretValue as 64 hex digits in
 * '<name>.key' under one directory. read returns a value, an empty optional when the file or
 * directory is missing, or an error. write_new only creates: when the file already exists it
 * answers AlreadyPresent with the stored value. remove succeeds even when the file is already
 * gone. The tests cover name rules, accepted text forms, file and directory modes, a directory
 * that cannot be made, file systems that refuse hard links, and racing writers.
 */
#include "support/auth_fixture.hpp"

#include <zorv/auth/file_secret_store.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/process_driver.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <functional>
#include <thread>

namespace zorv::auth {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Expects 64 hex digits, which fill every byte of the value.
SecretValue value_of(std::string_view hex) {
    SecretValue v;
    auto bytes = test::unhex(hex);
    std::copy(bytes.begin(), bytes.end(), v.bytes.begin());
    return v;
}

// Both describe overloads fold a result into one string, "absent", "stored", "present <hex>" or
// the error text, so each case is a single EXPECT_EQ.
std::string describe(const DeviceKeyResult<std::optional<SecretValue>>& r) {
    if (!r) return to_string(r.error());
    if (!*r) return "absent";
    return platform::hex_encode((*r)->bytes);
}

std::string describe(const DeviceKeyResult<WriteNewOutcome>& r) {
    if (!r) return to_string(r.error());
    if (const auto* present = std::get_if<AlreadyPresent>(&*r)) return "present " + platform::hex_encode(present->value.bytes);
    return "stored";
}

// A name is a device-key scope, optionally followed by one final '#tpm'. A bare '#tpm', a doubled
// suffix and any other '#' are refused, and so are read and remove for the same names.
TEST(FileSecretStore, NamesAreScopesWithAnOptionalFinalTpmSuffix) {
    TempDir temp;
    FileSecretStore store(temp.path());
    struct Case {
        std::string name;
        std::string file;  // empty: refused
    };
    const Case cases[] = {
        {"zorv-device-v1", "zorv-device-v1.key"},
        {"zorv-device-v1#tpm", "zorv-device-v1#tpm.key"},
        {std::string(64, 'x') + "#tpm", std::string(64, 'x') + "#tpm.key"},
        {"#tpm", ""},
        {"a#tpm#tpm", ""},
        {"a#b", ""},
        {"", ""},
        {std::string(65, 'x'), ""},
        {"../escape", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = store.write_new(c.name, value_of(kHex));
        if (c.file.empty()) {
            EXPECT_EQ(describe(written), "invalid device key scope");
            EXPECT_EQ(describe(store.read(c.name)), "invalid device key scope");
            auto removed = store.remove(c.name);
            ASSERT_FALSE(removed.has_value());
            EXPECT_EQ(removed.error().kind, DeviceKeyErrorKind::InvalidScope);
        } else {
            EXPECT_EQ(describe(written), "stored");
            EXPECT_EQ(test::read_file(temp.path() / c.file), kHex);
            EXPECT_EQ(describe(store.read(c.name)), kHex);
            EXPECT_TRUE(store.remove(c.name).has_value());
            EXPECT_FALSE(fs::exists(temp.path() / c.file));
            // Removing a file that is already gone still counts as success.
            EXPECT_TRUE(store.remove(c.name).has_value());  // already gone: still success
        }
    }
    EXPECT_TRUE(test::file_names(temp.path()).empty());
}

// Surrounding white space is trimmed, including Unicode spaces, and upper case is folded, but
// exactly 64 digits must remain. Bytes that are not UTF-8 give a file error, not corruption.
TEST(FileSecretStore, ReadsWhatTheFileFormatAllows) {
    TempDir temp;
    FileSecretStore store(temp.path());
    std::string upper(kHex);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string hex(kHex);
    struct Case {
        std::string_view what;
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"lower case", hex, hex},
        {"upper case and a line end", upper + "\n", hex},
        {"CRLF and blanks around", " \t" + hex + "\r\n", hex},
        {"Unicode white space around", "\u3000" + hex + "\u00a0", hex},
        {"63 digits", hex.substr(0, 63), "stored device key is corrupt"},
        {"65 digits", hex + "0", "stored device key is corrupt"},
        {"a letter past f", "g" + hex.substr(1), "stored device key is corrupt"},
        {"inner blank", hex.substr(0, 32) + " " + hex.substr(33), "stored device key is corrupt"},
        {"empty", "", "stored device key is corrupt"},
        {"not UTF-8", hex + "\xff", "device key file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(temp.path() / "s.key", c.content);
        EXPECT_EQ(describe(store.read("s")), c.expected);
    }
    EXPECT_EQ(describe(store.read("missing")), "absent");
    // A store directory that does not exist also reads as absent.
    EXPECT_EQ(describe(FileSecretStore(temp.path() / "no" / "such").read("s")), "absent");

    // A directory sitting where the key file should be is reported as a file error.
    fs::create_directory(temp.path() / "d.key");
    EXPECT_TRUE(describe(store.read("d")).starts_with("device key file: ")) << describe(store.read("d"));
}

TEST(FileSecretStore, WriteNewIsCreateOnly) {
    TempDir temp;
    FileSecretStore store(temp.path());
    const std::string other = std::string(64, '7');
    EXPECT_EQ(describe(store.write_new("s", value_of(kHex))), "stored");
    // The second write leaves the file alone and returns the first value.
    EXPECT_EQ(describe(store.write_new("s", value_of(other))), "present " + std::string(kHex));
    EXPECT_EQ(test::read_file(temp.path() / "s.key"), kHex);

    // A stored text in another accepted form is answered as its value and left as it is.
    test::write_file(temp.path() / "u.key", std::string(64, 'A') + "\n");
    // The value comes back in lower case while the file keeps its upper-case text and line end.
    EXPECT_EQ(describe(store.write_new("u", value_of(other))), "present " + std::string(64, 'a'));
    EXPECT_EQ(test::read_file(temp.path() / "u.key"), std::string(64, 'A') + "\n");

    test::write_file(temp.path() / "c.key", "junk");
    // A corrupt existing file is reported, not overwritten.
    EXPECT_EQ(describe(store.write_new("c", value_of(other))), "stored device key is corrupt");
    EXPECT_EQ(test::read_file(temp.path() / "c.key"), "junk");

    EXPECT_EQ(test::file_names(temp.path()), (std::vector<std::string>{"c.key", "s.key", "u.key"}));
}

// Under umask 022, default modes would be 0644 and 0755. Key files must still be 0600, and each
// directory the store creates must be 0700.
TEST(FileSecretStore, KeyFilesArePrivateWhateverTheUmask) {
    TempDir temp;
    const mode_t old_mask = ::umask(022);
    ::chmod(temp.path().c_str(), 0755);
    const fs::path dir = temp.path() / "local" / "zorv" / "device-keys";
    FileSecretStore store(dir);
    const auto written = store.write_new("zorv-device-v1", value_of(kHex));
    const auto marker = store.write_new("zorv-device-v1#tpm", value_of(kHex));
    ::umask(old_mask);
    EXPECT_EQ(describe(written), "stored");
    EXPECT_EQ(describe(marker), "stored");
    EXPECT_EQ(test::mode_of(dir / "zorv-device-v1.key"), 0600u);
    EXPECT_EQ(test::mode_of(dir / "zorv-device-v1#tpm.key"), 0600u);
    for (const fs::path& created : {temp.path() / "local", temp.path() / "local" / "zorv", dir})
        EXPECT_EQ(test::mode_of(created), 0700u) << created;
    EXPECT_EQ(test::mode_of(temp.path()), 0755u);  // a directory that was there stays as it was
}

// 'plain' is a regular file, so making 'keys' under it fails with the system's "Not a directory"
// text.
TEST(FileSecretStore, ADirectoryThatCannotBeMadeIsAFileError) {
    TempDir temp;
    test::write_file(temp.path() / "plain", "x");
    FileSecretStore store(temp.path() / "plain" / "keys");
    auto written = store.write_new("s", value_of(kHex));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, DeviceKeyErrorKind::File);
    EXPECT_EQ(to_string(written.error()), "device key file: Not a directory");
}

// Runs `body` in a child whose hard links fail with `error`, as on a file system without them.
testing::Outcome without_hard_links(int error, const std::function<std::string()>& body) {
    testing::ProcessDriver child([&] {
        // Loads the syscall number, jumps to the errno return for link or linkat, and allows
        // everything else.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // A process without privileges may install a filter only after no_new_privs is set. Exit
        // code 3 marks a failed setup.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(3);
        const std::string out = body();
        (void)!::write(1, out.data(), out.size());
        ::_exit(0);
    });
    return child.finish();
}

TEST(FileSecretStore, WritesTheTargetDirectlyWhereHardLinksAreRefused) {
    // umask 022 makes the 0600 check below meaningful.
    const mode_t old_mask = ::umask(022);
    // With link refused by EPERM or EOPNOTSUPP, write_new writes the target file itself. The file
    // keeps mode 0600, a second write still sees it as present, and no other file is left behind.
    for (int error : {EPERM, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        TempDir temp;
        FileSecretStore store(temp.path());
        // The store is used inside the child process, and the parent then checks the shared file
        // system.
        auto first = without_hard_links(error, [&] { return describe(store.write_new("s", value_of(kHex))); });
        EXPECT_EQ(first.exit_code, 0);
        EXPECT_EQ(first.out, "stored");
        EXPECT_EQ(test::read_file(temp.path() / "s.key"), kHex);
        EXPECT_EQ(test::mode_of(temp.path() / "s.key"), 0600u);
        auto second = without_hard_links(error, [&] { return describe(store.write_new("s", value_of(std::string(64, '1')))); });
        EXPECT_EQ(second.out, "present " + std::string(kHex));
        EXPECT_EQ(test::file_names(temp.path()), std::vector<std::string>{"s.key"});
    }
    // Any other refusal of the link is an error, and leaves nothing behind.
    TempDir temp;
    FileSecretStore store(temp.path());
    // EACCES from link is not treated as "no hard links": the write fails and leaves the directory
    // empty.
    auto refused = without_hard_links(EACCES, [&] { return describe(store.write_new("s", value_of(kHex))); });
    EXPECT_EQ(refused.out, "device key file: Permission denied");
    EXPECT_TRUE(test::file_names(temp.path()).empty());
    ::umask(old_mask);
}

// Eight threads each try to write a value filled with byte i + 1. Exactly one write wins. Every
// thread must report the winner's value, whether it got Stored or AlreadyPresent, and the file
// must hold that value.
TEST(FileSecretStore, ConcurrentWritersAllEndWithTheFirstValue) {
    TempDir temp;
    FileSecretStore store(temp.path());
    constexpr int kWriters = 8;
    std::vector<std::string> answers(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            SecretValue mine;
            mine.bytes.fill(static_cast<std::uint8_t>(i + 1));
            auto r = store.write_new("s", mine);
            answers[static_cast<std::size_t>(i)] = r ? (std::holds_alternative<Stored>(*r)
                                                            ? platform::hex_encode(mine.bytes)
                                                            : platform::hex_encode(std::get<AlreadyPresent>(*r).value.bytes))
                                                     : to_string(r.error());
        });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, answers.front());
    EXPECT_EQ(test::read_file(temp.path() / "s.key"), answers.front());
    EXPECT_EQ(test::file_names(temp.path()), std::vector<std::string>{"s.key"});
}

}  // namespace
}  // namespace zorv::auth
