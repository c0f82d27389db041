// The ledger file: where it lives, adopting it under a session scope, the strict read, setting a
// bad file aside, the entry bound and the atomic rewrite in its fixed layout.
#include <zorv/acp/config/config_files.hpp>
#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/json_reader.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace zorv::acp {

namespace fs = std::filesystem;
namespace pf = platform;
namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// Log target shared by every warning in this file.
constexpr const char* kLedgerFileTarget = "acp::ledger";

// Formats an errno value as its strerror text followed by the number, so 2 ends in "(os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A JSON null standing reads as no standing at all. An object reads into a fresh StandingHashes
// whose four hashes are each optional, and out is set only after the whole record reads cleanly,
// so a failing record leaves out as it was.
std::optional<json::ReadError> read_standing(const json::Cursor& c, std::optional<StandingHashes>& out) {
    if (c.get().is_null()) {
        out.reset();
        return std::nullopt;
    }
    StandingHashes h;
    const json::RecordShape shape{"struct StandingHashes"};
    auto r = json::read_record(c, shape, json::optional_field("system_prompt", h.system_prompt),
                               json::optional_field("team_instructions", h.team_instructions),
                               json::optional_field("task_thread_rules", h.task_thread_rules),
                               json::optional_field("layer0_goals", h.layer0_goals));
    if (!r) return r.error();
    out = std::move(h);
    return std::nullopt;
}

// All five identity and timing fields are required. Standing may be absent, which leaves the
// default-constructed empty standing; when present it goes through read_standing.
std::optional<json::ReadError> read_entry(const json::Cursor& c, LedgerEntry& e) {
    const json::RecordShape shape{"struct LedgerEntry"};
    auto r = json::read_record(c, shape, json::required_field("session_id", e.session_id),
                               json::required_field("agent_identity", e.agent_identity),
                               json::required_field("cwd", e.cwd), json::required_field("created_at", e.created_at),
                               json::required_field("last_used_at", e.last_used_at),
                               json::optional_field("standing", e.standing, read_standing));
    if (!r) return r.error();
    return std::nullopt;
}

// Entries are keyed by their object member names and gathered into a local map. That map is moved
// into out only after every entry has read, so the first bad entry returns its error and out is
// untouched.
std::optional<json::ReadError> read_entries(const json::Cursor& c, std::map<std::string, LedgerEntry>& out) {
    const json::object* o = c.get().if_object();
    if (!o) return c.fail_type("a map");
    std::map<std::string, LedgerEntry> entries;
    for (const auto& member : *o) {
        LedgerEntry e;
        if (auto err = read_entry(c.member(member.key(), member.value()), e)) return err;
        entries.insert_or_assign(std::string(member.key()), std::move(e));
    }
    out = std::move(entries);
    return std::nullopt;
}

// The writer sizes its room for each string exactly; growing geometrically here keeps a whole
// ledger's rewrite linear in its size.
void append_string(std::string& out, std::string_view s) {
    // Room is sized for the worst case: every byte written as a six-character escape plus the two
    // quotes, so a 10-byte text asks for 62 more bytes.
    const std::size_t need = out.size() + s.size() * 6 + 2;
    if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));
    json::write_string(s, out);
}

// Two spaces per level, so level 3 writes six spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes the indent, the quoted name and ": ", and leaves the value to the caller.
void write_member_name(std::string& out, int level, std::string_view name) {
    indent(out, level);
    append_string(out, name);
    out += ": ";
}

// Members of one object, each on its own line; `last` tells whether a comma follows.
void write_text_member(std::string& out, int level, std::string_view name, std::string_view value, bool last) {
    write_member_name(out, level, name);
    append_string(out, value);
    out += last ? "\n" : ",\n";
}

// Numbers are written as plain decimal digits and are never quoted.
void write_number_member(std::string& out, int level, std::string_view name, std::uint64_t value, bool last) {
    write_member_name(out, level, name);
    out += std::to_string(value);
    out += last ? "\n" : ",\n";
}

// Always writes the standing member at level 3 with no trailing comma, so it must be the entry's
// last member. serialize_ledger calls it only after last_used_at has been written with a comma.
void write_standing(std::string& out, const StandingHashes& h) {
    const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
        {"system_prompt", &h.system_prompt},
        {"team_instructions", &h.team_instructions},
        {"task_thread_rules", &h.task_thread_rules},
        {"layer0_goals", &h.layer0_goals},
    };
    // present counts the hashes to write so the last one can drop its comma. With only
    // system_prompt and layer0_goals set, present starts at 2; system_prompt takes it to 1 and
    // gets a comma, and layer0_goals takes it to 0 and ends its line bare.
    std::size_t present = 0;
    for (const auto& m : members) present += m.second->has_value() ? 1 : 0;
    write_member_name(out, 3, "standing");
    // A standing with no hashes is written as an empty object rather than dropped, so
    // read_standing reads it back as a present standing with all four hashes empty.
    if (present == 0) {
        out += "{}\n";
        return;
    }
    out += "{\n";
    for (const auto& [name, value] : members) {
        if (!*value) continue;
        write_text_member(out, 4, name, **value, --present == 0);
    }
    indent(out, 3);
    out += "}\n";
}

// True only when the path can be stat'ed. A missing file and a failed lookup both count as false.
bool metadata_ok(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

}  // namespace

// Only trailing '/' characters are stripped before hashing, so "a/b/" and "a/b" share one file.
// The file name is "sessions-" plus the hex SHA-256 of that name, inside a directory named by the
// lowercased bot key.
fs::path ledger_file_path(const fs::path& state_dir, std::string_view bot_key, std::string_view ledger_name) {
    while (!ledger_name.empty() && ledger_name.back() == '/') ledger_name.remove_suffix(1);
    const std::string digest = pf::hex_encode(pf::ByteView(pf::sha256(ledger_name)));
    return state_dir / uni::ascii_lower(bot_key) / ("sessions-" + digest + ".json");
}

fs::path adopt_session_ledger(const fs::path& state_dir, std::string_view bot_key, std::string_view relay_url,
                              const std::optional<std::string>& session_scope,
                              const std::vector<std::string>& previous_relay_urls) {
    // A scope that is absent or only whitespace falls back to the ledger keyed by the relay URL as
    // given.
    const std::string_view scope = session_scope ? uni::trim(*session_scope) : std::string_view{};
    if (scope.empty()) return ledger_file_path(state_dir, bot_key, relay_url);
    fs::path target = ledger_file_path(state_dir, bot_key, scope);
    // An existing scope ledger wins, and nothing is copied into it.
    if (metadata_ok(target)) return target;

    // Otherwise the first existing ledger is copied in as the scope's ledger, checking the current
    // relay URL first and then each previous URL in order. The search stops at that first existing
    // file even if its copy fails, and the scope path is returned either way.
    std::vector<std::string_view> candidates{relay_url};
    candidates.insert(candidates.end(), previous_relay_urls.begin(), previous_relay_urls.end());
    for (std::string_view url : candidates) {
        const fs::path from = ledger_file_path(state_dir, bot_key, uni::trim(url));
        if (!metadata_ok(from)) continue;
        std::error_code ec;
        fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
        if (ec) ZORV_WARN(kLedgerFileTarget, "could not adopt the session ledger: " + ec.message(), {"from", from.string()});
        break;
    }
    return target;
}

pf::Result<LedgerFile> parse_ledger_file(std::string_view bytes) {
    // UTF-8 is checked over the raw bytes before parsing, so invalid text fails with this message
    // rather than a JSON error.
    if (!uni::is_valid_utf8(bytes)) return pf::fail("stream did not contain valid UTF-8");
    json::ReadOptions options;
    options.last_wins_members = {"entries"};  // a repeated scope key keeps its later entry
    auto v = json::parse(bytes, options);
    if (!v) return std::unexpected(v.error());
    LedgerFile file;
    const json::Cursor root(*v);
    const json::RecordShape shape{"struct LedgerFile"};
    // Both version and entries are required members of the root object.
    auto r = json::read_record(root, shape, json::required_field("version", file.version),
                               json::required_field("entries", file.entries, read_entries));
    // Record errors are turned into their text form, while JSON syntax errors above pass through
    // unchanged.
    if (!r) return pf::fail(json::to_string(r.error()));
    return file;
}

std::string serialize_ledger(const LedgerFile& file) {
    // One allocation in the usual case: the texts plus the fixed layout around them.
    std::size_t estimate = 64;
    // Each entry budgets 320 bytes beyond its texts, and each present standing hash 32 more.
    // Escaping can still exceed the estimate, and append_string then grows the buffer.
    for (const auto& [key, e] : file.entries) {
        estimate += 320 + key.size() + e.session_id.size() + e.agent_identity.size() + e.cwd.size();
        if (e.standing)
            for (const auto* t : {&e.standing->system_prompt, &e.standing->team_instructions,
                                  &e.standing->task_thread_rules, &e.standing->layer0_goals})
                estimate += *t ? (*t)->size() + 32 : 0;
    }
    std::string out;
    out.reserve(estimate);
    out += "{\n";
    write_number_member(out, 1, "version", file.version, false);
    write_member_name(out, 1, "entries");
    // With no entries the output is still the full layout, with "entries": {} and a closing "}"
    // that has no final newline.
    if (file.entries.empty()) {
        out += "{}\n}";
        return out;
    }
    out += "{\n";
    // std::map iterates keys in ascending order, so entries are written sorted by key and the same
    // ledger always gives the same bytes. left counts down so only the final entry closes without
    // a comma.
    std::size_t left = file.entries.size();
    for (const auto& [key, e] : file.entries) {
        write_member_name(out, 2, key);
        out += "{\n";
        write_text_member(out, 3, "session_id", e.session_id, false);
        write_text_member(out, 3, "agent_identity", e.agent_identity, false);
        write_text_member(out, 3, "cwd", e.cwd, false);
        write_number_member(out, 3, "created_at", e.created_at, false);
        // last_used_at closes the entry only when no standing follows it.
        write_number_member(out, 3, "last_used_at", e.last_used_at, !e.standing);
        if (e.standing) write_standing(out, *e.standing);
        indent(out, 2);
        out += --left == 0 ? "}\n" : "},\n";
    }
    // Closes entries at level 1 and then the root, with no trailing newline.
    out += "  }\n}";
    return out;
}

bool set_aside_ledger_file(const fs::path& path, const pf::Clock& clock) {
    // Seconds before the epoch clamp to 0, so the suffix is never negative. A file named x.json
    // becomes x.json.bak-<seconds>, or x.json.bak-0 at worst.
    const std::int64_t secs = std::max<std::int64_t>(0, pf::unix_seconds(clock));
    fs::path aside = path;
    aside += ".bak-" + std::to_string(secs);
    // POSIX rename moves the file within its directory without copying, and it replaces any backup
    // that already has the same name.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        ZORV_WARN(kLedgerFileTarget, "cannot set aside session ledger: " + os_error_text(errno), {"path", path.string()});
        return false;
    }
    return true;
}

LedgerRead read_ledger_file(const fs::path& path, const pf::Clock& clock) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        // A missing file is the ordinary first run, and it reads as a default empty result with no
        // warning.
        if (bytes.error().not_found) return {};
        ZORV_WARN(kLedgerFileTarget, "cannot read session ledger — starting empty: " + bytes.error().message,
                  {"path", path.string()});
        // Left in place, the first write would replace every stored session with one entry.
        if (!set_aside_ledger_file(path, clock)) {
            ZORV_WARN(kLedgerFileTarget, "session ledger not persisted this run: the unreadable file could not be set aside");
            // This is the only result marked false. The unreadable file is still in place, and the
            // warning says nothing is persisted this run.
            return LedgerRead{LedgerFile{}, false};
        }
        return {};
    }
    // Bytes that read but fail to parse are moved aside, as is a parsed ledger whose version is
    // anything other than 1. Both cases return a default empty result.
    auto file = parse_ledger_file(bytes->bytes);
    if (!file) {
        ZORV_WARN(kLedgerFileTarget, "unreadable session ledger — setting it aside: " + file.error().message, {"path", path.string()});
        set_aside_ledger_file(path, clock);
        return {};
    }
    if (file->version != 1) {
        ZORV_WARN(kLedgerFileTarget, "unsupported session ledger version — setting it aside", {"path", path.string()},
                  {"version", file->version});
        set_aside_ledger_file(path, clock);
        return {};
    }
    // Only a clean read of version 1 returns the stored entries, marked true.
    return LedgerRead{std::move(*file), true};
}

// Drops the oldest entries until kMaxLedgerEntries remain, and reports whether any were dropped.
// Entries are ordered by last_used_at ascending with the key breaking ties. Example: with a bound
// of 2 and entries a=5, b=3, c=3, the excess is 1 and b is removed.
bool prune_ledger_entries(LedgerFile& file) {
    if (file.entries.size() <= kMaxLedgerEntries) return false;
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(file.entries.size());
    for (const auto& [key, e] : file.entries) order.emplace_back(e.last_used_at, &key);
    // The subtraction cannot wrap, because the size is above the bound here.
    const auto excess = static_cast<std::ptrdiff_t>(file.entries.size() - kMaxLedgerEntries);
    // partial_sort orders only the first excess positions, which is enough to find the oldest
    // entries.
    std::partial_sort(order.begin(), order.begin() + excess, order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    // Keys are copied out before erasing, because order holds pointers into the map's own keys and
    // erase would invalidate them.
    std::vector<std::string> doomed;
    for (auto it = order.begin(); it != order.begin() + excess; ++it) doomed.push_back(*it->second);
    for (const auto& key : doomed) file.entries.erase(key);
    return true;
}

bool persist_ledger(const fs::path& path, const LedgerFile& file) {
    const std::string bytes = serialize_ledger(file);
    auto failed = [&](const std::string& error) {
        ZORV_WARN(kLedgerFileTarget, "cannot persist session ledger: " + error, {"path", path.string()});
        return false;
    };
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and this function refuses it.
    if (parent.empty()) return failed("ledger path has no parent directory");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failed(ec.message());

    // The temporary file is created in the destination directory so the final rename stays on one
    // filesystem. mkostemp fills in the XXXXXX and opens the file close-on-exec.
    std::string temp = (parent / ".tmpXXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed(os_error_text(errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(os_error_text(err));
    };
    std::string_view rest = bytes;
    // write may accept fewer bytes than asked, so the loop advances by what was written. EINTR
    // retries the same bytes; any other error closes and removes the temporary file.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is flushed to disk before the rename, so the ledger name never points at contents
    // that were not yet stored.
    if (::fsync(fd) != 0) return abandon(errno);
    // close is checked too, and after a failed close the descriptor is not closed again; only the
    // temporary file is removed.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed(os_error_text(err));
    }
    // rename replaces any existing ledger in one step, so a reader sees either the old file or the
    // new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed(os_error_text(err));
    }
    return true;
}

}  // namespace zorv::acp
