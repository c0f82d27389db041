/*
 * Finds the project hints and skills a session starts with and renders them into one instructions
 * text. discover_skills reads the AGENTS.md files of hint_folders into one capped text, then scans
 * three skill folders under the working folder and one under HOME. In each scanned folder, every
 * subfolder whose SKILL.md front matter yields a name not yet seen becomes a Skill, together with
 * the supporting files its walk collects. One DiscoveryBudget is shared by all scans and walks, so
 * its deadline bounds the whole discovery, while each skill's walk gets a fresh entry allowance.
 * Every file is read through read_utf8_file, which reads only regular files and never past its
 * limit.
 */
#include "hints.hpp"

#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

namespace zorv::agent {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace unicode = platform::unicode;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// The error code keeps a broken link or an unreadable path from throwing; such a path counts as
// absent.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Follows links, so a link to a folder counts as a folder; an error counts as not a folder.
bool is_dir_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// At most `max` entries of `folder`, sorted by path; unreadable entries and folders give nothing.
std::vector<fs::path> sorted_entries(const fs::path& folder, std::size_t max) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // The cap applies in the directory's own order, before sorting. An error on opening or
    // advancing ends the listing and keeps what was read so far.
    for (; !ec && it != end && out.size() < max; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// One skill's walk: where it may go and what it has left to spend.
struct SkillWalk {
    // Every folder the walk lists must resolve under this path.
    fs::path root;  // the skill folder, canonical
    // Canonical folders already listed, so a link loop, or two links to one folder, lists that
    // folder only once.
    std::set<fs::path> walked;
    // One allowance for the whole skill, across all depths. Every entry looked at costs one,
    // including those skipped.
    std::size_t entries_left = 0;
    DiscoveryBudget* budget = nullptr;
    // In walk order until collect_skill_files sorts them.
    std::vector<fs::path> files;
};

// A link is followed only while it stays inside the skill's folder: a name that leads elsewhere
// would hand the model the names of that other tree.
bool stays_inside(const SkillWalk& w, const fs::path& entry) {
    std::error_code ec;
    // An entry that is not a link passes unless its own status could not be read.
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return !ec;
    // canonical resolves the whole chain, so a link to a link that leads outside is caught as
    // well.
    const fs::path target = fs::canonical(entry, ec);
    return !ec && lies_under(target, w.root);
}

void walk_skill_folder(SkillWalk& w, const fs::path& folder, std::size_t depth) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    // The root check here also covers folders reached through a link. The insert into `walked`
    // stops a second visit.
    if (ec || !lies_under(canonical, w.root) || !w.walked.insert(canonical).second) return;
    // Lists no more than the entries left, so one huge folder cannot overrun the allowance.
    for (const auto& entry : sorted_entries(folder, w.entries_left)) {
        // Checked for each entry because a recursive call earlier in this loop may have spent the
        // allowance or outlived the deadline.
        if (w.entries_left == 0 || w.budget->expired()) return;
        // Counted before the checks below, so rejected links and entries with errors still use up
        // the allowance.
        --w.entries_left;
        if (!stays_inside(w, entry)) continue;
        // Follows links, which stays_inside has already cleared.
        const auto st = fs::status(entry, ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            // Such a subfolder is skipped with everything under it, so its files are not listed as
            // this skill's.
            if (exists_following_links(entry / kSkillFile)) continue;  // a nested skill of its own
            // Depth 0 is the skill folder. With skill_depth 8, folders down to depth 8 are listed.
            if (depth < w.budget->limits().skill_depth) walk_skill_folder(w, entry, depth + 1);
        } else if (entry.filename() != kSkillFile) {
            // Every non-folder entry is kept except SKILL.md, including links to files.
            w.files.push_back(entry);
        }
    }
}

// Plain scalars resolve as YAML's core schema does; only a string may name a skill.
bool plain_scalar_is_string(const std::string& s) {
    // The core schema's spellings of null, booleans, infinity and not-a-number. The empty scalar
    // is among them.
    static const std::set<std::string> kNonStrings = {"",     "~",     "null",  "Null",  "NULL",  "true",  "True",
                                                      "TRUE", "false", "False", "FALSE", ".inf",  ".Inf",  ".INF",
                                                      "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                                                      ".NaN", ".NAN"};
    if (kNonStrings.contains(s)) return false;
    std::string_view v = s;
    // "0x" followed only by hex digits is an integer, for example "0x1F". "0x" alone stays a
    // string, and so does "0xZ".
    if (v.starts_with("0x") && v.size() > 2)
        return !std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // The same rule applies to octal: "0o17" is an integer, and "0o8" is a string.
    if (v.starts_with("0o") && v.size() > 2)
        return !std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '7'; });
    // The sign is stripped only after the hex and octal checks. So "+0x1F" fails the decimal
    // pattern below and stays a string.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    // [0-9]+ | ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0, digits = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    }
    // No digit in either part makes a string, as with ".", "+" or "abc".
    if (digits == 0) return true;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp;
        // An exponent marker with no digits, as in "1e", makes a string.
        if (exp == 0) return true;
    }
    // The text is a number only if the pattern used up all of it. "12" and "1.5" are numbers;
    // "1.5x" is a string.
    return i != v.size();
}

// The node's text when it is a YAML string; a tag other than the core ones counts as the value it tags.
std::optional<std::string> yaml_string(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;  // quoted, or tagged as a string
    // Any other core tag, such as int or bool, marks a value that is not a string.
    if (tag.starts_with("tag:yaml.org,2002:")) return std::nullopt;
    // An untagged scalar, or one tagged outside the core set, is judged by its plain text.
    if (!plain_scalar_is_string(text)) return std::nullopt;
    return text;
}

// The name and description of a SKILL.md, or nothing when it does not describe a skill.
std::optional<std::pair<std::string, std::string>> parse_skill_front_matter(const std::string& text) {
    // The text must open with exactly "---\n"; a CRLF opening or a blank first line gives no
    // skill.
    if (text.size() < 4 || !text.starts_with("---\n")) return std::nullopt;
    // The front matter runs from byte 4 to the first "\n---" after it.
    const auto close = text.find("\n---", 4);
    if (close == std::string::npos) return std::nullopt;
    const std::string front = text.substr(4, close - 4);
    YAML::Node root;
    // Malformed YAML means no skill, never an exception to the caller.
    try {
        root = YAML::Load(front);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A scalar or sequence as front matter describes no skill.
    if (!root.IsMap()) return std::nullopt;
    std::optional<std::string> name;
    std::string description;
    // The loop is guarded too, so an exception raised while reading any node also ends in no
    // skill.
    try {
        for (const auto& kv : root) {
            const auto key = yaml_string(kv.first);
            // A key that is not a string rejects the whole file, wherever it appears.
            if (!key) return std::nullopt;
            if (*key == "name") {
                name = yaml_string(kv.second);
                // A name that is present but not a string, such as `name: 42`, rejects the file.
                if (!name) return std::nullopt;
            } else if (*key == "description") {
                // A description that is not a string becomes empty; unlike the name, it does not
                // reject the file.
                description = std::string(unicode::trim(yaml_string(kv.second).value_or("")));
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A missing name, or one made only of whitespace, gives no skill. The name that is kept is
    // trimmed.
    if (!name) return std::nullopt;
    std::string trimmed(unicode::trim(*name));
    if (trimmed.empty()) return std::nullopt;
    return std::pair{std::move(trimmed), std::move(description)};
}

// "/a/b/" and "/a/b" name one folder; the root stays "/".
fs::path without_trailing_separators(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

std::optional<std::string> home_from_env() {
    const char* h = std::getenv("HOME");
    // An unset or non-UTF-8 HOME means no HOME folder: no HOME hints and no HOME skills.
    if (!h || !unicode::is_valid_utf8(h)) return std::nullopt;
    return std::string(h);
}

}  // namespace

// Compares component by component. Equal paths count as under. "/a/bc" is not under "/a/b",
// because the components differ.
bool lies_under(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        // Iterating a path with a trailing separator yields an empty last component, so the base
        // "/a/b/" matches like "/a/b".
        if (bi->empty() && std::next(bi) == base.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

// The deadline is fixed here, so the time limit counts from the start of discovery.
DiscoveryBudget::DiscoveryBudget(platform::Clock& clock, const DiscoveryLimits& limits)
    : clock_(&clock), limits_(limits), deadline_(platform::later_by(clock.now(), limits.time)) {}

// Without a deadline the budget never expires; only the entry and depth caps then bound the walks.
bool DiscoveryBudget::expired() const { return deadline_ && clock_->now() >= *deadline_; }

std::expected<FileText, std::string> read_utf8_file(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOCTTY keeps a terminal
    // from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::generic_category().message(errno));
    // Tested on the opened descriptor rather than the path, so the type checked is that of the
    // file actually read.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

    // One byte past the limit tells whether the file goes on and where a character starts.
    const std::size_t want = limit + 1;
    FileText out;
    // Reserves no more than the file's size plus one when the file is shorter than the limit.
    out.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1)));
    char buf[65536];
    while (out.text.size() < want) {
        // Each read asks only for the bytes still wanted, so at most limit+1 bytes are read in
        // total.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::generic_category().message(errno));
        // End of file before the extra byte: the file is whole.
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    if (out.text.size() > limit) {
        std::size_t end = limit;
        while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(out.text[end]) & 0xC0) == 0x80) --end;
        out.text.resize(end);
        out.whole = false;
    }
    // Checked after the cut, so an invalid byte anywhere in the kept text fails the whole read.
    if (!unicode::is_valid_utf8(out.text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

std::vector<fs::path> hint_folders(const fs::path& start, const std::optional<std::string>& home) {
    // Trailing slashes are removed first, so the climb and the comparison with HOME see one
    // spelling.
    const fs::path cwd = without_trailing_separators(start.string());
    std::optional<fs::path> root;
    // Climbs to the nearest folder holding a .git file or folder. The climb ends at the root, or
    // at the empty path for a relative start.
    for (fs::path p = cwd;; p = p.parent_path()) {
        if (exists_following_links(p / ".git")) {
            root = p;
            break;
        }
        if (p == p.parent_path() || p.empty()) break;
    }
    std::vector<fs::path> folders;
    if (root) {
        // Collects from the working folder up to the root, then reverses, so the root's file comes
        // first and the working folder's last.
        for (fs::path p = cwd;; p = p.parent_path()) {
            folders.push_back(p);
            if (p == *root || p == p.parent_path()) break;
        }
        std::reverse(folders.begin(), folders.end());
    } else {
        // Outside a repository, only the working folder's own file is read.
        folders.push_back(cwd);
    }
    if (home) {
        const fs::path h = without_trailing_separators(*home);
        // HOME goes first unless it is already among the folders, so its file is never read twice.
        if (std::find(folders.begin(), folders.end(), h) == folders.end()) folders.insert(folders.begin(), h);
    }
    return folders;
}

std::string read_project_hints(const std::vector<fs::path>& folders, std::size_t cap) {
    constexpr std::string_view kSep = "\n\n";
    std::string joined;
    bool any = false;
    for (const auto& folder : folders) {
        const std::size_t sep = any ? kSep.size() : 0;
        // Example: with cap 10, 8 bytes joined and a 2-byte separator, no byte would be left for
        // text, so reading stops.
        if (cap - joined.size() <= sep) break;  // no room for a further file
        // The limit leaves room for the separator added before this file's text.
        auto file = read_utf8_file(folder / "AGENTS.md", cap - joined.size() - sep);
        // A missing or unreadable AGENTS.md is skipped and adds no separator.
        if (!file) continue;
        if (any) joined += kSep;
        any = true;
        joined += file->text;
        // A file cut at the cap leaves no room, so later folders are not read.
        if (!file->whole) break;
    }
    return joined;
}

std::vector<fs::path> collect_skill_files(const fs::path& skill_dir, DiscoveryBudget& budget) {
    SkillWalk w;
    std::error_code ec;
    // A skill folder that cannot be resolved has no supporting files.
    w.root = fs::canonical(skill_dir, ec);
    if (ec) return {};
    // The entry allowance starts fresh for each skill, while the deadline is shared with the whole
    // discovery.
    w.entries_left = budget.limits().skill_entries;
    w.budget = &budget;
    walk_skill_folder(w, skill_dir, 0);
    std::sort(w.files.begin(), w.files.end());
    return std::move(w.files);
}

void scan_skill_dir(const fs::path& folder, std::set<std::string>& seen, std::vector<Skill>& skills,
                    DiscoveryBudget& budget) {
    // The entry cap also limits how many skill folders one scanned folder can yield.
    for (const auto& dir : sorted_entries(folder, budget.limits().skill_entries)) {
        if (budget.expired()) return;
        if (!is_dir_following_links(dir)) continue;
        const fs::path skill_md = dir / kSkillFile;
        // A longer SKILL.md is cut rather than rejected, so its front matter can still parse.
        auto file = read_utf8_file(skill_md, kMaxSkillFrontMatterBytes);
        if (!file) continue;
        auto front = parse_skill_front_matter(file->text);
        // The first skill found with a name wins. Scan order (the project folders, then HOME) and
        // sorted entries decide which of two same-named skills is kept.
        if (!front || seen.contains(front->first)) continue;
        seen.insert(front->first);
        Skill skill;
        skill.name = std::move(front->first);
        skill.description = std::move(front->second);
        skill.path = skill_md.string();
        for (auto& f : collect_skill_files(dir, budget)) skill.files.push_back(f.string());
        skills.push_back(std::move(skill));
    }
}

std::string render_instructions(const std::string& hints, const std::vector<Skill>& skills) {
    // With neither hints nor skills, the result is empty and has no heading.
    if (hints.empty() && skills.empty()) return {};
    std::string out = "# Additional Instructions\n";
    if (!hints.empty()) out += "\n## Project Hints\n" + hints + "\n";
    if (!skills.empty()) {
        out += "\n## Available Skills\n";
        for (const auto& s : skills) out += "- " + s.name + ": " + s.description + "\n";
        out += "\nUse the `load_skill` tool to read the full content of a skill before using it.\n";
    }
    return out;
}

std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, const std::optional<std::string>& home,
                                                           platform::Clock& clock, const DiscoveryLimits& limits) {
    DiscoveryBudget budget(clock, limits);
    const fs::path dir(cwd);
    // Hints use the default cap and do not count against the budget's deadline.
    const std::string hints = read_project_hints(hint_folders(dir, home));
    std::set<std::string> seen;
    std::vector<Skill> skills;
    for (const char* sub : {".agents/skills", ".wenlo/skills", ".claude/skills"})
        scan_skill_dir(dir / sub, seen, skills, budget);
    if (home) scan_skill_dir(fs::path(*home) / ".agents/skills", seen, skills, budget);
    return {render_instructions(hints, skills), std::move(skills)};
}

std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, platform::Clock& clock) {
    return discover_skills(cwd, home_from_env(), clock);
}

ToolDefinition load_skill_tool_definition() {
    ToolDefinition def;
    def.name = "load_skill";
    def.description =
        "Load the full content of a skill by name. Call this before using a skill \u2014 the system prompt lists skill "
        "names and descriptions only; the full instructions are loaded on demand. To load a supporting file within a "
        "skill, use the form \"skill-name/relative/path\" (e.g. \"my-skill/references/foo.md\").";
    json::object name;
    name["type"] = "string";
    name["description"] =
        "The skill name as listed in the Available Skills section, or \"skill-name/relative/path\" to load a "
        "supporting file.";
    json::object props;
    props["name"] = std::move(name);
    json::object schema;
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = json::array{"name"};
    def.input_schema = std::move(schema);
    return def;
}

}  // namespace zorv::agent
