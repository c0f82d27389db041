#include <zorv/git_credential/git_sign.hpp>

#include <zorv/git_credential/signing_sources.hpp>

#include "text.hpp"

#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zorv::git_credential {

using detail::refuse;

namespace {

Outcome<std::int32_t> parse_status_fd(std::string_view value) {
    std::string_view digits = value;
    // One leading sign is allowed, after which the digits must be non-empty and all decimal.
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    std::int64_t number = 0;
    const bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The sign is applied after the unsigned digits are parsed, and the int32 range is checked on
    // the signed value. Example: "+3" gives 3; "-2" parses but is refused by the >= 1 rule; "3x"
    // and "" are refused as invalid.
    if (value.starts_with('-')) number = -number;
    if (!well_formed || ec != std::errc() || ptr != digits.data() + digits.size() || number > INT32_MAX ||
        number < INT32_MIN)
        return refuse("invalid --status-fd value: " + platform::unicode::debug_quoted(value));
    if (number < 1)
        return refuse("--status-fd must be >= 1 (fd 0 is stdin), got " + std::to_string(number));
    return static_cast<std::int32_t>(number);
}

void print_error(std::string_view message) { detail::print_line("error: " + std::string(message)); }

std::optional<std::uint64_t> unix_seconds_now(std::string& error) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch is refused rather than wrapping to a huge unsigned value.
    if (since.count() < 0) {
        error = "system clock is before Unix epoch";
        return std::nullopt;
    }
    const auto t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // This is the bound parse_payload_json enforces on t, so a signature made now can be verified.
    if (t > kMaxSignatureTime) {
        error = "timestamp " + std::to_string(t) + " exceeds NIP-GS u32 range (max " +
                std::to_string(kMaxSignatureTime) + ")";
        return std::nullopt;
    }
    return t;
}

// The payload's bytes: one private mapping reserved at the limit's size, of which only what is read
// takes memory. Huge pages where the system grants them: a page fault for every 4 KiB read cost
// more than reading and hashing the data.
class PayloadMapping {
public:
    // On mmap failure base_ stays null and read_payload reports the error. A refused huge-page
    // hint is ignored.
    explicit PayloadMapping(std::size_t capacity) : capacity_(capacity) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        ::madvise(base_, capacity, MADV_HUGEPAGE);
    }
    ~PayloadMapping() {
        if (base_) ::munmap(base_, capacity_);
    }
    PayloadMapping(const PayloadMapping&) = delete;
    PayloadMapping& operator=(const PayloadMapping&) = delete;
    char* base() const { return base_; }

private:
    char* base_ = nullptr;
    std::size_t capacity_;
};

int sign_mode(const GitSignArgs& args) {
    StatusSink sink{args.status_fd.value_or(2)};
    // In sign mode stdout carries the armor, so status lines aimed at fd 1 are moved to stderr.
    if (args.status_fd == 1) {
        detail::print_line("warning: --status-fd=1 in sign mode would corrupt output, using stderr");
        sink.fd = 2;
    }
    auto loaded = load_signing_key();
    if (!loaded) {
        print_error(loaded.error());
        return 1;
    }
    const std::string& pk = loaded->pk;
    // parse_git_sign_args ensures a key argument exists in sign mode. An empty one skips the match
    // check and signs with whatever key was loaded.
    if (!args.key_argument->empty()) {
        const auto named = normalize_pubkey_text(*args.key_argument);
        if (!named) {
            print_error("signing key argument (" + *args.key_argument +
                        ") is not a recognized key format (expected 64-char hex or npub1...)");
            return 1;
        }
        // The argument may be an npub or hex of either case; it is compared after normalizing to
        // lower-case hex.
        if (*named != pk) {
            print_error("signing key argument (" + *args.key_argument + ") does not match loaded key (" + pk + ")");
            return 1;
        }
    }
    // The payload is read only after the key checks pass, so a key error leaves stdin unread.
    auto payload = read_payload();
    if (!payload) {
        print_error(payload.error());
        return 1;
    }
    std::string clock_error;
    const auto t = unix_seconds_now(clock_error);
    if (!t) {
        print_error(clock_error);
        return 1;
    }
    auto oa = load_owner_attestation();
    if (!oa) {
        print_error(oa.error());
        return 1;
    }
    auto armor = make_git_signature(loaded->key, payload->pieces, *t, *oa, stderr_warnings());
    if (!armor) {
        print_error(armor.error());
        return 1;
    }
    if (auto w = detail::write_fd(1, *armor); !w) {
        print_error("failed to write signature to stdout: " + w.error().message);
        return 1;
    }
    // Status lines follow the armor. A failed status write here only warns, because the signature
    // has already been written.
    write_status_line(sink, "BEGIN_SIGNING");
    write_status_line(sink, "SIG_CREATED D 8 1 00 " + std::to_string(*t) + " " + pk);
    return 0;
}

// The signature file's bytes, or the message of the step that refused it.
Outcome<std::string> read_signature_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. fstat on the opened descriptor checks the
    // very file that is then read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse("cannot open signature file " + path + ": " + std::strerror(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse("cannot stat signature file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("signature file " + path + " is not a regular file");
    const std::string limit = std::to_string(kMaxSignatureFile);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFile)
        return refuse("signature file " + path + " exceeds " + limit + " byte limit");
    std::string bytes;
    if (auto r = detail::read_capped(fd, kMaxSignatureFile, bytes); !r)
        return refuse("cannot read signature file " + path + ": " + r.error().message);
    // More than the limit after the read means the file grew after the fstat.
    if (bytes.size() > kMaxSignatureFile)
        return refuse("signature file " + path + " exceeds " + limit + " byte limit (grew during read)");
    return bytes;
}

int verify_mode(const GitSignArgs& args) {
    const StatusSink sink{args.status_fd.value_or(2)};
    // Every rejection writes an ERRSIG line, with the envelope's key id when one is known, before
    // the error message.
    auto fail = [&](const std::optional<std::string>& key_id, std::string_view message) {
        write_errsig_line(sink, key_id);
        print_error(message);
        return 1;
    };
    auto armor = read_signature_file(*args.signature_path);
    if (!armor) return fail(std::nullopt, armor.error());
    // The payload on stdin is read only if verify_git_signature asks for it.
    const auto check = verify_git_signature(*armor, [] { return read_payload(); }, stderr_warnings());
    if (const auto* rejected = std::get_if<EnvelopeRejected>(&check)) return fail(rejected->key_id, rejected->message);
    if (const auto* bad = std::get_if<BadSignature>(&check)) {
        write_status_line(sink, "NEWSIG");
        write_status_line(sink, "BADSIG " + bad->pk + " " + bad->pk);
        print_error("BIP-340 signature verification failed");
        return 1;
    }
    const auto& good = std::get<GoodSignature>(check);
    // Trust depends only on whether git's user.signingkey names this key. The notation lines state
    // that model and the attestation status.
    const auto trust = trust_level_for(good.pk);
    std::vector<std::string> lines = {
        "NEWSIG",
        "GOODSIG " + good.pk + " " + good.pk,
        "VALIDSIG " + good.pk + " " + good.date + " " + std::to_string(good.t) + " 0 - - - - - " + good.pk,
        std::string(trust_word(trust)) + " 0 shell",
        "NOTATION_NAME nostr-trust-model",
        "NOTATION_DATA advisory-config-match-only",
        "NOTATION_NAME nostr-oa-status",
        "NOTATION_DATA " + std::string(status_word(good.status)),
    };
    if (good.owner) {
        lines.emplace_back("NOTATION_NAME nostr-oa-owner");
        lines.emplace_back("NOTATION_DATA " + *good.owner);
    }
    // Unlike sign mode, a failed status write here is an error, since these lines carry the
    // verification result.
    for (const auto& line : lines) {
        if (auto w = try_write_status_line(sink, line); !w) {
            print_error(w.error());
            return 1;
        }
    }
    return 0;
}

}  // namespace

Outcome<GitSignArgs> parse_git_sign_args(std::span<const std::string> args) {
    GitSignArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        // The length test lets "--status-fd=" with nothing after it reach parse_status_fd, which
        // refuses it. Arguments matching no branch are ignored.
        if (a.size() >= 12 && a.starts_with("--status-fd=")) {
            auto fd = parse_status_fd(std::string_view(a).substr(12));
            if (!fd) return std::unexpected(fd.error());
            out.status_fd = *fd;
        } else if (a == "-") {
            out.stdin_marker = true;
        } else if (a == "-bsau") {
            if (out.key_argument) return refuse("-bsau specified more than once");
            if (out.signature_path) return refuse("cannot specify both -bsau and --verify");
            if (!has_next) return refuse("-bsau requires a key argument");
            out.key_argument = args[++i];
        } else if (a == "--verify") {
            if (out.signature_path) return refuse("--verify specified more than once");
            if (out.key_argument) return refuse("cannot specify both -bsau and --verify");
            if (!has_next) return refuse("--verify requires a file argument");
            out.signature_path = args[++i];
        } else if (a == "--status-fd") {
            if (!has_next) return refuse("--status-fd requires a value");
            auto fd = parse_status_fd(args[++i]);
            if (!fd) return std::unexpected(fd.error());
            out.status_fd = *fd;
        }
    }
    if (out.signature_path) {
        // Verify mode needs the trailing "-". Sign mode accepts it but does not require it.
        if (!out.stdin_marker) return refuse("--verify requires a trailing `-` argument (stdin marker)");
    } else if (!out.key_argument) {
        return refuse("must specify either -bsau <key> (sign) or --verify <file> (verify)");
    }
    return out;
}

Outcome<void> try_write_status_line(const StatusSink& sink, std::string_view text) {
    std::string line = "[GNUPG:] ";
    line += text;
    line.push_back('\n');
    if (auto w = detail::write_fd(sink.fd, line); !w) return refuse("failed to write status line: " + w.error().message);
    return {};
}

void write_status_line(const StatusSink& sink, std::string_view text) {
    if (auto w = try_write_status_line(sink, text); !w) detail::print_line("warning: " + w.error());
}

void write_errsig_line(const StatusSink& sink, const std::optional<std::string>& key_id) {
    write_status_line(sink, "ERRSIG " + key_id.value_or("0000000000000000") + " 0 0 00 0 9");
}

Outcome<SignedData> read_payload(int fd) {
    // The mapping is one byte larger than kMaxPayload, so a payload one byte over the limit is
    // seen and refused rather than cut short.
    auto mapping = std::make_shared<PayloadMapping>(kMaxPayload + 1);
    if (!mapping->base()) return refuse(std::string("failed to read payload from stdin: ") + std::strerror(errno));
    std::size_t total = 0;
    for (;;) {
        // Each read asks only for the space left, so no read goes past the mapping's end.
        const ssize_t n = ::read(fd, mapping->base() + total, kMaxPayload + 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::string("failed to read payload from stdin: ") + std::strerror(errno));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        // The limit is printed in units of 2^20 bytes.
        if (total > kMaxPayload) return refuse("payload exceeds " + std::to_string(kMaxPayload / (1 << 20)) + " MB limit");
    }
    // The returned data shares ownership of the mapping. The view stays valid until the last copy
    // is dropped, and only then is the mapping unmapped.
    return SignedData{{std::string_view(mapping->base(), total)}, mapping};
}

int git_sign_main(std::span<const std::string> args) {
    auto parsed = parse_git_sign_args(args);
    if (!parsed) {
        print_error(parsed.error());
        return 1;
    }
    // A signature path selects verify mode. Otherwise the parser has ensured a key argument for
    // sign mode.
    return parsed->signature_path ? verify_mode(*parsed) : sign_mode(*parsed);
}

}  // namespace zorv::git_credential
