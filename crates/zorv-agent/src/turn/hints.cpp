#include "hints.hpp"

#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

namespace zorv::agent {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace unicode = platform::unicode;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

bool is_dir_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Entries of `folder` sorted by path; unreadable entries and folders give nothing.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// Plain scalars resolve as YAML's core schema does; only a string may name a skill.
bool plain_scalar_is_string(const std::string& s) {
    static const std::set<std::string> kNonStrings = {"",     "~",     "null",  "Null",  "NULL",  "true",  "True",
                                                      "TRUE", "false", "False", "FALSE", ".inf",  ".Inf",  ".INF",
                                                      "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                                                      ".NaN", ".NAN"};
    if (kNonStrings.contains(s)) return false;
    std::string_view v = s;
    if (v.starts_with("0x") && v.size() > 2)
        return !std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (v.starts_with("0o") && v.size() > 2)
        return !std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '7'; });
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    // [0-9]+ | ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0, digits = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    }
    if (digits == 0) return true;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp;
        if (exp == 0) return true;
    }
    return i != v.size();
}

// The node's text when it is a YAML string; a tag other than the core ones counts as the value it tags.
std::optional<std::string> yaml_string(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;  // quoted, or tagged as a string
    if (tag.starts_with("tag:yaml.org,2002:")) return std::nullopt;
    if (!plain_scalar_is_string(text)) return std::nullopt;
    return text;
}

// The name and description of a SKILL.md, or nothing when it does not describe a skill.
std::optional<std::pair<std::string, std::string>> parse_skill_front_matter(const std::string& text) {
    if (text.size() < 4 || !text.starts_with("---\n")) return std::nullopt;
    const auto close = text.find("\n---", 4);
    if (close == std::string::npos) return std::nullopt;
    const std::string front = text.substr(4, close - 4);
    YAML::Node root;
    try {
        root = YAML::Load(front);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root.IsMap()) return std::nullopt;
    std::optional<std::string> name;
    std::string description;
    try {
        for (const auto& kv : root) {
            const auto key = yaml_string(kv.first);
            if (!key) return std::nullopt;
            if (*key == "name") {
                name = yaml_string(kv.second);
                if (!name) return std::nullopt;
            } else if (*key == "description") {
                description = std::string(unicode::trim(yaml_string(kv.second).value_or("")));
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    if (!h || !unicode::is_valid_utf8(h)) return std::nullopt;
    return std::string(h);
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::generic_category().message(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!unicode::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

std::vector<fs::path> hint_folders(const fs::path& start, const std::optional<std::string>& home) {
    const fs::path cwd = without_trailing_separators(start.string());
    std::optional<fs::path> root;
    for (fs::path p = cwd;; p = p.parent_path()) {
        if (exists_following_links(p / ".git")) {
            root = p;
            break;
        }
        if (p == p.parent_path() || p.empty()) break;
    }
    std::vector<fs::path> folders;
    if (root) {
        for (fs::path p = cwd;; p = p.parent_path()) {
            folders.push_back(p);
            if (p == *root || p == p.parent_path()) break;
        }
        std::reverse(folders.begin(), folders.end());
    } else {
        folders.push_back(cwd);
    }
    if (home) {
        const fs::path h = without_trailing_separators(*home);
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
        if (cap - joined.size() <= sep) break;  // no room for a further file
        auto text = read_utf8_file(folder / "AGENTS.md");
        if (!text) continue;
        const std::size_t room = cap - joined.size() - sep;
        if (any) joined += kSep;
        any = true;
        if (text->size() <= room) {
            joined += *text;
            continue;
        }
        joined += unicode::truncate_bytes(*text, room);
        break;
    }
    return joined;
}

void collect_skill_files(const fs::path& folder, std::vector<fs::path>& files, std::set<fs::path>& walked) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !walked.insert(canonical).second) return;
    for (const auto& entry : sorted_entries(folder)) {
        const auto st = fs::status(entry, ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            if (exists_following_links(entry / kSkillFile)) continue;  // a nested skill of its own
            collect_skill_files(entry, files, walked);
        } else if (entry.filename() != kSkillFile) {
            files.push_back(entry);
        }
    }
}

void scan_skill_dir(const fs::path& folder, std::set<std::string>& seen, std::vector<Skill>& skills) {
    for (const auto& dir : sorted_entries(folder)) {
        if (!is_dir_following_links(dir)) continue;
        const fs::path skill_md = dir / kSkillFile;
        auto text = read_utf8_file(skill_md);
        if (!text) continue;
        auto front = parse_skill_front_matter(*text);
        if (!front || seen.contains(front->first)) continue;
        seen.insert(front->first);
        std::vector<fs::path> files;
        std::set<fs::path> walked;
        collect_skill_files(dir, files, walked);
        std::sort(files.begin(), files.end());
        Skill skill;
        skill.name = std::move(front->first);
        skill.description = std::move(front->second);
        skill.path = skill_md.string();
        for (auto& f : files) skill.files.push_back(f.string());
        skills.push_back(std::move(skill));
    }
}

std::string render_instructions(const std::string& hints, const std::vector<Skill>& skills) {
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

std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, const std::optional<std::string>& home) {
    const fs::path dir(cwd);
    const std::string hints = read_project_hints(hint_folders(dir, home));
    std::set<std::string> seen;
    std::vector<Skill> skills;
    for (const char* sub : {".agents/skills", ".wenlo/skills", ".claude/skills"}) scan_skill_dir(dir / sub, seen, skills);
    if (home) scan_skill_dir(fs::path(*home) / ".agents/skills", seen, skills);
    return {render_instructions(hints, skills), std::move(skills)};
}

std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd) {
    return discover_skills(cwd, home_from_env());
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
