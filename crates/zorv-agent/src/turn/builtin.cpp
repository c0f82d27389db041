/*
 * Implements the load_skill tool. A plain name loads that skill's SKILL.md without its front
 * matter, followed by a list of supporting files and the name to load each one by. A name of the
 * form "skill/file" loads one supporting file, but only after its canonical path is checked to lie
 * under the skill's directory. Every problem becomes an error ToolResult, never an exception. File
 * reads and path resolution run on the blocking pool, and successful text is capped at
 * kMaxLoadSkillBytes.
 */
#include "builtin.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/json.hpp>

#include "hints.hpp"
#include "tool_step.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The cap applies to the whole reply, so a long listing or the loaded-file wrapper can also be
// cut.
ToolResult text_result(std::string text) {
    ToolResult r;
    r.content.emplace_back(TextPart{std::string(platform::unicode::truncate_bytes(text, kMaxLoadSkillBytes))});
    return r;
}

// ["a", "b"], each item a JSON string.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // Each name goes through boost::json serialization, so quotes and backslashes in it come
        // out escaped.
        out += json::serialize(json::value(items[i]));
    }
    return out + "]";
}

// For example, "ref\\a.md" becomes "ref/a.md", so names match however their separators were
// written.
std::string replace_backslashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Returns the first skill whose name matches exactly, or nullptr when none does.
const Skill* find_skill(const std::vector<Skill>& skills, std::string_view name) {
    for (const auto& s : skills)
        if (s.name == name) return &s;
    return nullptr;
}

ToolResult skill_not_found(const std::vector<Skill>& skills, std::string_view name) {
    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    // With no skills, the list shows as "[]".
    return error_tool_result("load_skill: skill " + std::string(name) + " not found. Available: " + quoted_list(names));
}

// Returns the part of file below dir, or nullopt when lies_under rejects it. The loop moves fi
// past one component for each component of dir, except an empty trailing one left by a separator
// at the end. For example, file "s/ref/a.md" under dir "s/" gives "ref/a.md".
std::optional<std::string> relative_name(const fs::path& file, const fs::path& dir) {
    if (!lies_under(file, dir)) return std::nullopt;
    fs::path rel;
    auto fi = file.begin();
    for (auto di = dir.begin(); di != dir.end(); ++di, ++fi) {
        if (di->empty() && std::next(di) == dir.end()) break;
    }
    for (; fi != file.end(); ++fi) rel /= *fi;
    return replace_backslashes(platform::unicode::to_utf8_lossy(rel.generic_string()));
}

// This is the directory holding SKILL.md, or the path itself when it has no parent.
fs::path skill_base(const Skill& skill) {
    const fs::path md(skill.path);
    return md.has_parent_path() ? md.parent_path() : md;
}

asio::awaitable<ToolResult> load_whole_skill(const Skill& skill) {
    const fs::path md(skill.path);
    // Enough for a front matter that discovery accepts and a full reply after it.
    auto read = [md] { return read_utf8_file(md, kMaxSkillFrontMatterBytes + 5 + kMaxLoadSkillBytes); };
    auto file = co_await platform::spawn_blocking(std::move(read));
    // The error names the path that could not be read.
    if (!file) co_return error_tool_result("load_skill: could not read " + md.string() + ": " + file.error());
    std::string body = strip_front_matter(std::move(file->text));
    if (!skill.files.empty()) {
        body += "\n\n## Supporting Files\n\n";
        const fs::path base = skill_base(skill);
        for (const auto& f : skill.files) {
            auto rel = relative_name(f, base);
            // Files that do not lie under the skill's directory are left out of the listing.
            if (!rel) continue;
            body += "- " + *rel + " (load_skill(name: \"" + skill.name + "/" + *rel + "\"))\n";
        }
    }
    co_return text_result(std::move(body));
}

// Names are collected in the order of skill.files, and the first file whose relative name matches
// wins. Both the directory and the match are resolved to canonical paths before the containment
// check.
asio::awaitable<ToolResult> load_supporting_file(const Skill& skill, const std::string& skill_part,
                                                 const std::string& file_part) {
    const fs::path md(skill.path);
    if (!md.has_parent_path())
        co_return error_tool_result("load_skill: could not determine skill directory for " + skill_part);
    const fs::path dir = md.parent_path();
    std::vector<std::string> names;
    std::optional<fs::path> match;
    for (const auto& f : skill.files) {
        auto rel = relative_name(f, dir);
        if (!rel) continue;
        if (!match && *rel == file_part) match = fs::path(f);
        names.push_back(std::move(*rel));
    }
    const std::string label = skill_part + "/" + file_part;
    if (!match) {
        // A skill with no listable files gets its own message, not an empty list of available
        // names.
        if (names.empty()) co_return error_tool_result("load_skill: skill " + skill_part + " has no supporting files.");
        co_return error_tool_result("load_skill: file " + file_part + " not found in skill " + skill_part +
                                    ". Available: " + quoted_list(names));
    }
    // Both paths lie in the working tree: resolved on the blocking pool.
    auto resolve = [dir, file = fs::path(*match)] {
        auto canonical = [](const fs::path& p) -> std::expected<fs::path, std::string> {
            std::error_code e;
            auto resolved = fs::canonical(p, e);
            if (e) return std::unexpected(e.message());
            return resolved;
        };
        return std::pair{canonical(dir), canonical(file)};
    };
    auto [canonical_dir, canonical_file] = co_await platform::spawn_blocking(std::move(resolve));
    if (!canonical_dir)
        co_return error_tool_result("load_skill: could not canonicalize skill directory for " + skill_part + ": " +
                                    canonical_dir.error());
    if (!canonical_file)
        co_return error_tool_result("load_skill: could not resolve " + label + ": " + canonical_file.error());
    // For example, a link inside the skill directory that points elsewhere resolves outside it and
    // is refused.
    if (!lies_under(*canonical_file, *canonical_dir))
        co_return error_tool_result("load_skill: refusing to load " + label + ": resolves outside the skill directory");
    // The checked path is the one read: a link swapped after the check cannot lead outside.
    const fs::path checked = *canonical_file;
    auto read = [checked] { return read_utf8_file(checked, kMaxLoadSkillBytes); };
    auto loaded = co_await platform::spawn_blocking(std::move(read));
    if (!loaded) co_return error_tool_result("load_skill: could not read " + label + ": " + loaded.error());
    co_return text_result("# Loaded: " + label + "\n\n" + loaded->text + "\n\n---\nFile loaded into context.");
}

}  // namespace

// The closing search starts at 4, so the opening line's own line feed cannot close the block. For
// "---\nname: x\n---\nBody", close is 11 and from becomes 15, then 16 after skipping the line
// feed, which leaves "Body". Without a closing marker, the text comes back unchanged.
std::string strip_front_matter(std::string text) {
    if (!text.starts_with("---\n")) return text;
    const auto close = text.find("\n---", 4);
    if (close == std::string::npos) return text;
    std::size_t from = close + 4;
    if (from < text.size() && text[from] == '\n') ++from;
    return text.substr(from);
}

asio::awaitable<ToolResult> load_skill(json::value arguments, std::vector<Skill> skills) {
    const json::string* requested = nullptr;
    if (const auto* obj = arguments.if_object())
        if (const auto* v = obj->if_contains("name")) requested = v->if_string();
    if (!requested) co_return error_tool_result("load_skill: missing required argument \"name\"");
    const std::string name(requested->data(), requested->size());

    // The name splits at the first slash, so "pdf/ref/a.md" gives skill "pdf" and file "ref/a.md".
    // Backslashes are normalized only in the file part.
    const auto slash = name.find('/');
    if (slash == std::string::npos) {
        const Skill* skill = find_skill(skills, name);
        if (!skill) co_return skill_not_found(skills, name);
        co_return co_await load_whole_skill(*skill);
    }
    const std::string skill_part = name.substr(0, slash);
    const std::string file_part = replace_backslashes(name.substr(slash + 1));
    const Skill* skill = find_skill(skills, skill_part);
    if (!skill) co_return skill_not_found(skills, skill_part);
    co_return co_await load_supporting_file(*skill, skill_part, file_part);
}

}  // namespace zorv::agent
