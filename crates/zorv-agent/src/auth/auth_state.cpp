// The shared OAuth state on disk: the state directory, the attempt and cool-down records, atomic
// file replacement, the lock file and the owner-only token cache.
#include <zorv/agent/auth/auth.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json_reader.hpp>
#include <zorv/platform/unicode.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/auth_files.hpp"

namespace zorv::agent {

namespace fs = std::filesystem;

namespace {

// How long a cool-down stays active: 300 seconds from the time passed to write_cooldown_record.
constexpr std::uint64_t kCooldownSeconds = 300;
// Byte cap for the token cache and for the attempt and cool-down records read here.
constexpr std::uintmax_t kTokenCacheCap = 64 * 1024;

// Clamps a clock before the epoch to 0, so unsigned arithmetic on it never starts from a wrapped
// value.
std::uint64_t unix_or_zero(std::int64_t unix_now) { return unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now); }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string random_suffix() {
    // Sixteen hex characters from eight random bytes, when the platform provides them.
    if (auto bytes = platform::random_array<8>()) return platform::hex_encode(platform::ByteView(*bytes));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Without random bytes the name falls back to the wall clock in nanoseconds. The O_EXCL open
    // in write_file_atomically still refuses a name that is already taken.
    return std::to_string(ns < 0 ? 0 : ns);
}

platform::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal is retried and a partial write continues with the
        // remaining bytes. A zero-byte write fails rather than looping forever.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::fail(std::strerror(errno));
        if (n == 0) return platform::fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

namespace detail {

std::optional<fs::path> home_directory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with found left null when there is no entry, so found and a
    // non-empty pw_dir are checked too. An entry too large for the 16 KiB buffer gives no
    // directory.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t cap) {
    // O_NOFOLLOW makes a symbolic link as the last component fail to open. O_NONBLOCK keeps the
    // open of a FIFO from blocking before the regular-file check rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    // The fstat size is checked before reading and the running total again below, so a file that
    // grows while being read is still refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= cap;
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) ok = false;
    }
    ::close(fd);
    if (!ok) {
        // A failed read wipes what was read, since these files hold tokens.
        platform::wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::string oauth_client_key(const OAuthClientConfig& config) {
    // The key hashes the discovery URL, the client id and the comma-joined scopes, separated by
    // '|'. Scope order changes the key, so the same scopes listed in another order get a separate
    // cache file.
    std::string text = config.discovery_url + "|" + config.client_id + "|";
    for (std::size_t i = 0; i < config.scopes.size(); ++i) {
        if (i > 0) text += ',';
        text += config.scopes[i];
    }
    return platform::hex_encode(platform::sha256(text));
}

platform::Result<void> create_private_directories(const fs::path& dir) {
    if (dir.empty()) return {};
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // Skips the root and "." parts; a relative path is built from the working directory.
        if (part == current.root_path() || part == "." || part.empty()) continue;
        struct stat st {};
        // An existing directory is kept as it is, with its permissions untouched; only directories
        // created here get 0700.
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int err = errno;
        // Accepts EEXIST when another process made the directory at the same moment. Anything else
        // under that name is reported as ENOTDIR.
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return platform::fail(std::strerror(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

std::expected<fs::path, AgentError> resolve_token_cache_path(const OAuthClientConfig& config) {
    fs::path dir;
    // An explicit cache_dir wins, then ZORV_AGENT_CONFIG_DIR, then ~/.config under the home
    // directory; each choice ends with cache_name.
    if (config.cache_dir) {
        dir = *config.cache_dir / config.cache_name;
    } else if (const char* configured = std::getenv("ZORV_AGENT_CONFIG_DIR")) {
        dir = fs::path(configured) / "zorv-agent" / "oauth" / config.cache_name;
    } else if (auto home = detail::home_directory()) {
        dir = *home / ".config" / "zorv-agent" / "oauth" / config.cache_name;
    } else {
        return std::unexpected(AgentError::llm("oauth cache: home directory not found"));
    }
    if (auto made = create_private_directories(dir); !made)
        return std::unexpected(AgentError::llm("oauth cache dir " + dir.string() + ": " + made.error().message));
    auto path = dir / (oauth_client_key(config) + ".json");
    // Removes any file here that is not a private regular file of this user before the path is
    // returned.
    refuse_token_disk_cache(path);
    return path;
}

fs::path side_file_path(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    // Appends ".suffix" to the whole name: "k.json" with "lock" gives "k.json.lock".
    out += ".";
    out += std::string(suffix);
    return out;
}

// ---------------------------------------------------------------------------------------------

platform::Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return platform::fail("oauth cache path has no parent directory");
    if (auto made = create_private_directories(parent); !made) return made;
    const std::string name = path.filename().string();
    const bool usable_name = !name.empty() && platform::unicode::is_valid_utf8(name);
    // The temporary file sits beside the target, so the rename stays within one directory. A name
    // that is not valid UTF-8 is replaced by "oauth-cache", in the temporary name only.
    const fs::path temp = parent / ("." + (usable_name ? name : std::string("oauth-cache")) + "." + random_suffix() + ".tmp");
    // O_EXCL refuses an existing file or link under the temporary name, and mode 0600 keeps the
    // new file owner-only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return platform::fail(std::strerror(errno));
    auto written = write_all(fd, bytes);
    // fsync flushes the bytes before the rename makes them the target's contents.
    if (written && ::fsync(fd) != 0) written = platform::fail(std::strerror(errno));
    // The file is closed on every path; a close error is reported only when nothing failed before
    // it.
    if (::close(fd) != 0 && written) written = platform::fail(std::strerror(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = platform::fail(std::strerror(errno));
    // On any failure the temporary file is removed, and the target is not renamed over.
    if (!written) remove_quietly(temp);
    return written;
}

// ---------------------------------------------------------------------------------------------

std::optional<AttemptRecord> read_attempt_record(const fs::path& path) {
    // A missing, oversized or malformed record, or one lacking a required field, reads as none.
    const auto text = detail::read_small_file(path, kTokenCacheCap);
    if (!text) return std::nullopt;
    const auto value = platform::json::parse(*text);
    if (!value) return std::nullopt;
    AttemptRecord record;
    const platform::json::Cursor root(*value);
    const platform::json::RecordShape shape{"struct AttemptRecord"};
    auto read = platform::json::read_record(root, shape, platform::json::required_field("generation", record.generation),
                                  platform::json::required_field("intent", record.intent),
                                  platform::json::required_field("result", record.result),
                                  platform::json::optional_field("rejected_digest", record.rejected_digest));
    if (!read) return std::nullopt;
    return record;
}

void write_attempt_record(const fs::path& path, AttemptIntent intent, std::string_view result,
                          const std::optional<SecretString>& rejected) {
    const auto previous = read_attempt_record(path);
    platform::json::object record;
    // The generation counts up from the record already there; when that record cannot be read, it
    // restarts at 1.
    record["generation"] = previous ? previous->generation + 1 : 1;
    record["intent"] = to_string(intent);
    record["result"] = result;
    // rejected_digest is always written, as null when no rejected token is given.
    if (auto digest = token_digest(rejected)) record["rejected_digest"] = *digest;
    else record["rejected_digest"] = nullptr;
    (void)write_file_atomically(path, platform::json::write_compact(record));
}

std::optional<FailureCode> read_active_cooldown(const fs::path& path, std::int64_t unix_now) {
    const auto text = detail::read_small_file(path, kTokenCacheCap);
    if (!text) return std::nullopt;
    const auto value = platform::json::parse(*text);
    if (!value) return std::nullopt;
    CooldownRecord record;
    const platform::json::Cursor root(*value);
    const platform::json::RecordShape shape{"struct CooldownRecord"};
    if (!platform::json::read_record(root, shape, platform::json::required_field("code", record.code),
                           platform::json::required_field("until", record.until)))
        return std::nullopt;
    // Active while now is before until: a cool-down written at 1000 has until 1300, so it holds at
    // 1299 and lapses at 1300. A code that does not parse as replayable yields none and leaves the
    // file in place.
    if (unix_or_zero(unix_now) < record.until) return parse_failure_code(record.code);
    // A lapsed record is deleted here, so the next read finds no file.
    remove_quietly(path);
    return std::nullopt;
}

void write_cooldown_record(const fs::path& path, FailureCode code, std::int64_t unix_now) {
    platform::json::object record;
    record["code"] = to_string(code);
    // The existing record is not read, so a new cool-down replaces any earlier one outright; a
    // failed write is ignored.
    record["until"] = unix_or_zero(unix_now) + kCooldownSeconds;
    (void)write_file_atomically(path, platform::json::write_compact(record));
}

// ---------------------------------------------------------------------------------------------

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
    if (this != &o) {
        // Running the destructor first unlocks and closes whatever this object held before it
        // takes the other's descriptor. The other is left with -1, so its destructor does nothing.
        this->~HeldLock();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

HeldLock::~HeldLock() {
    // -1 marks an object that holds nothing, as after a move.
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

boost::asio::awaitable<std::expected<HeldLock, FailureCode>> acquire_lock_file(fs::path path,
                                                                               platform::Clock::time_point deadline,
                                                                               platform::Clock& clock) {
    if (const auto parent = path.parent_path(); !parent.empty())
        if (!create_private_directories(parent)) co_return std::unexpected(FailureCode::LockTimeout);
    // The file is opened without O_TRUNC and is not deleted on release; the flock on it is the
    // lock, not the file's presence.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) co_return std::unexpected(FailureCode::LockTimeout);
    HeldLock held(fd);  // closes the file on every way out until the lock is taken
    for (;;) {
        // flock locks belong to the open file, not the process: another handle here is refused too.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(held);
        if (errno == EINTR) continue;
        // Every failure, including ones unrelated to time, is reported as LockTimeout.
        if (errno != EWOULDBLOCK) co_return std::unexpected(FailureCode::LockTimeout);
        // The deadline is checked only after a failed try, so a deadline already past still gets
        // one attempt.
        if (clock.now() >= deadline) co_return std::unexpected(FailureCode::LockTimeout);
        // Polls every 100 ms instead of blocking, so the executor stays free while waiting.
        co_await platform::sleep_for(clock, std::chrono::milliseconds(100));
    }
}

// ---------------------------------------------------------------------------------------------

void refuse_token_disk_cache(const fs::path& path) {
    struct stat st {};
    // lstat judges a link as a link, so it is removed rather than followed. A missing file is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0) return;
    // The file is kept only when it is a regular file owned by the effective user, has no group or
    // other permission bits and is within the size cap.
    const bool keep = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
                      static_cast<std::uintmax_t>(st.st_size) <= kTokenCacheCap;
    if (!keep) remove_quietly(path);
}

std::optional<TokenReply> load_token_cache(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Applies the same ownership and permission checks as refuse_token_disk_cache and leaves the
    // size cap to read_small_file.
    const bool private_file = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    auto text = private_file ? detail::read_small_file(path, kTokenCacheCap) : std::nullopt;
    std::optional<TokenReply> token;
    if (text) {
        if (auto value = platform::json::parse(*text)) {
            std::string access;
            std::optional<std::string> refresh;
            std::optional<std::uint64_t> expires_at;
            const platform::json::Cursor root(*value);
            const platform::json::RecordShape shape{"struct TokenCache", {}, platform::json::MemberOrder::AsWritten, true};
            auto read = platform::json::read_record(root, shape, platform::json::required_field("access_token", access),
                                          platform::json::required_field("refresh_token", refresh),
                                          platform::json::required_field("expires_at", expires_at));
            // An empty access token counts as no token; refresh_token must be present but may be
            // null.
            if (read && !access.empty()) {
                token.emplace();
                token->access_token = SecretString(std::move(access));
                if (refresh) token->refresh_token = SecretString(std::move(*refresh));
                token->expires_at = expires_at;
            }
            // Every intermediate copy is wiped, whether or not the record was taken.
            platform::wipe(access);
            if (refresh) platform::wipe(*refresh);
        }
        platform::wipe(*text);
    }
    // Anything that yields no token, such as a wrong owner or mode, an unreadable file or a
    // malformed record, removes the file.
    if (!token) remove_quietly(path);
    return token;
}

void store_token_cache(const fs::path& path, const TokenReply& token) {
    // Written by hand so that every copy of the tokens can be wiped.
    std::string text = "{\"access_token\":";
    // write_string escapes the token into the text; the members are written in the order
    // load_token_cache names them.
    platform::json::write_string(token.access_token.expose(), text);
    text += ",\"refresh_token\":";
    if (token.refresh_token) platform::json::write_string(token.refresh_token->expose(), text);
    else text += "null";
    text += ",\"expires_at\":";
    // A null expires_at means no known expiry, which token_expiring_soon treats as never expiring.
    text += token.expires_at ? std::to_string(*token.expires_at) : std::string("null");
    text += '}';
    (void)write_file_atomically(path, text);
    // Any write failure is ignored, and the text is wiped either way.
    platform::wipe(text);
}

}  // namespace zorv::agent
