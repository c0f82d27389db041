// Project hints and skills found on real temporary folder trees, and the `load_skill` tool reading
// them back: folder order, the hints cap, front matter rules, nested skills, links and the reply cap;
// files that are not regular (FIFOs, devices, folders) or huge, and walks that are bounded and stay
// inside the skill.
#include <gtest/gtest.h>

#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "turn/builtin.hpp"
#include "turn/hints.hpp"

namespace zorv::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A fresh folder under the system temp folder, removed with everything in it when the object is
// destroyed. The root is made canonical, so paths built from it carry no links even where the temp
// folder is itself reached through one.
class Tree {
public:
    Tree() {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and the
        // chosen name is read back from pattern itself.
        std::string pattern = (fs::temp_directory_path() / "zorv-hints-XXXXXX").string();
        // If mkdtemp fails, the root is left as an empty path rather than naming a folder that
        // does not exist.
        root_ = ::mkdtemp(pattern.data()) ? fs::canonical(pattern) : fs::path();
    }
    ~Tree() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ec);
    }
    // An empty rel returns the root itself, because root_ / "" would add a trailing separator.
    fs::path path(const std::string& rel = "") const { return rel.empty() ? root_ : root_ / rel; }
    // Folders on the way are created first. Binary mode writes the bytes exactly as given, which
    // the CRLF and invalid UTF-8 cases depend on. Returns the full path.
    fs::path write(const std::string& rel, const std::string& text) const {
        fs::create_directories(path(rel).parent_path());
        std::ofstream(path(rel), std::ios::binary) << text;
        return path(rel);
    }
    void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
    void fifo(const std::string& rel) const {
        fs::create_directories(path(rel).parent_path());
        // A fatal assertion in a void helper returns only from this helper, not from the calling
        // test.
        ASSERT_EQ(::mkfifo(path(rel).c_str(), 0600), 0);
    }
    // The target is stored as given, so it may lie outside the tree (/dev/zero) or may not exist
    // at all.
    void link(const fs::path& target, const std::string& rel) const {
        fs::create_directories(path(rel).parent_path());
        fs::create_symlink(target, path(rel));
    }
    // `head` followed by zeros up to `size` bytes, without using the disk for them.
    void sparse(const std::string& rel, const std::string& head, off_t size) const {
        write(rel, head);
        // truncate grows the file with a hole that reads back as zero bytes, so a file of 1 TiB
        // costs almost no disk.
        ASSERT_EQ(::truncate(path(rel).c_str(), size), 0);
    }

private:
    fs::path root_;
};

// Wraps front as front matter between two "---" lines, followed by the body. For example,
// skill_md("name: a") gives "---\nname: a\n---\nbody\n".
std::string skill_md(const std::string& front, const std::string& body = "body\n") {
    return "---\n" + front + "\n---\n" + body;
}

std::vector<std::string> names(const std::vector<Skill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
}

// AGENTS.md files are read from HOME first, then from the repository root (the nearest folder at
// or above the working one that holds .git) down to the working folder. The file at the tree's own
// root, above the repository, is never read.
TEST(ProjectHints, FolderOrderFromHomeAndRepositoryRootDown) {
    Tree t;
    t.mkdir("repo/.git");
    t.mkdir("repo/a/b");
    for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
             {"home/AGENTS.md", "H"}, {"repo/AGENTS.md", "R"}, {"repo/a/AGENTS.md", "A"}, {"repo/a/b/AGENTS.md", "B"}, {"AGENTS.md", "above"}})
        t.write(rel, text);
    const std::string cwd = t.path("repo/a/b").string();

    // Texts are joined with one blank line, in the order H, R, A, B.
    EXPECT_EQ(read_project_hints(hint_folders(cwd, t.path("home").string())), "H\n\nR\n\nA\n\nB");
    // HOME that is the root is read once, in its place, however either is written.
    EXPECT_EQ(read_project_hints(hint_folders(cwd, t.path("repo").string())), "R\n\nA\n\nB");
    // Trailing slashes on either path still match HOME to the root.
    EXPECT_EQ(read_project_hints(hint_folders(cwd + "/", t.path("repo").string() + "/")), "R\n\nA\n\nB");
    // Without HOME, only the chain from the repository root down is read.
    EXPECT_EQ(read_project_hints(hint_folders(cwd, std::nullopt)), "R\n\nA\n\nB");

    // `.git` as a file marks a root too; without one only the working folder counts.
    fs::remove_all(t.path("repo/.git"));
    EXPECT_EQ(read_project_hints(hint_folders(cwd, std::nullopt)), "B");
    // A .git file in repo/a moves the root down to repo/a, so repo's R drops out while HOME's H
    // stays.
    t.write("repo/a/.git", "gitdir: elsewhere\n");
    EXPECT_EQ(read_project_hints(hint_folders(cwd, t.path("home").string())), "H\n\nA\n\nB");
}

// The cap is 131072 bytes, and the blank-line separator counts towards it. In the first case,
// 100000 + 2 + 31070 = 131072, so the second file is cut to 31070 bytes and the third never fits.
// In the last case, 131070 + 2 leaves no byte for "e", so neither it nor its separator is added.
TEST(ProjectHints, CapArithmeticAndSkippedFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // one folder each, in order; "" for no AGENTS.md
        std::string expected;
    };
    const std::string k100(100000, 'a'), k131(131072, 'b');
    // 'é' is two bytes: placed to straddle the last byte of room, it is left out whole.
    const std::string straddle = std::string(131071, 'c') + "\xC3\xA9" + "z";
    const std::vector<Case> cases = {
        {"second file cut to the room left", {k100, std::string(40000, 'x'), "third"},
         k100 + "\n\n" + std::string(31070, 'x')},
        {"a full first file leaves no room, not even a separator", {k131, "second"}, k131},
        {"cut on a character boundary", {straddle}, std::string(131071, 'c')},
        {"non-UTF-8 and missing files are skipped", {"\xFF\xFE", "", "ok"}, "ok"},
        {"separator counts against the room", {std::string(131070, 'd'), "e"}, std::string(131070, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        std::vector<fs::path> folders;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Each entry gets its own folder d0, d1, …, passed in that order. An empty entry
            // leaves its folder without an AGENTS.md.
            const std::string dir = "d" + std::to_string(i);
            t.mkdir(dir);
            if (!c.files[i].empty()) t.write(dir + "/AGENTS.md", c.files[i]);
            folders.push_back(t.path(dir));
        }
        const std::string hints = read_project_hints(folders);
        // EXPECT_TRUE on the full comparison keeps a failure from printing strings of some 131 KB.
        // The size checks before it report a mismatch briefly.
        EXPECT_LE(hints.size(), kMaxProjectHintsBytes);
        EXPECT_EQ(hints.size(), c.expected.size());
        EXPECT_TRUE(hints == c.expected);
    }
}

// name must be a YAML string. Quoted values are trimmed, and a custom tag is dropped while its
// value is kept. Plain numbers, booleans, ~, and blank or missing names are refused. So is front
// matter that is not a mapping, does not parse, uses CRLF lines, is never closed or is absent. A
// description that is not a string is kept empty.
TEST(Skills, FrontMatterRules) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> skill;  // name, description
    };
    const std::vector<Case> cases = {
        {skill_md("name: alpha\ndescription: first skill"), {{"alpha", "first skill"}}},
        {skill_md("name: '  alpha  '\ndescription: \"  spaced \""), {{"alpha", "spaced"}}},
        {skill_md("name:   alpha   "), {{"alpha", ""}}},
        {skill_md("name: alpha\ndescription: [a, b]"), {{"alpha", ""}}},
        {skill_md("name: \"42\""), {{"42", ""}}},
        {skill_md("name: !custom beta"), {{"beta", ""}}},
        {skill_md("name: 42"), std::nullopt},
        {skill_md("name: 1.5e3"), std::nullopt},
        {skill_md("name: true"), std::nullopt},
        {skill_md("name: ~"), std::nullopt},
        {skill_md("name: '   '"), std::nullopt},
        {skill_md("description: no name"), std::nullopt},
        {skill_md("- a list"), std::nullopt},
        {skill_md("name: [unclosed"), std::nullopt},
        {"---\r\nname: crlf\r\n---\r\n", std::nullopt},
        {"---\nname: open\nno closer\n", std::nullopt},
        {"name: nofront\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tree t;
        t.write("skills/s/SKILL.md", c.text);
        // seen and skills are the running state scan_skill_dir adds to. Fresh ones per case keep
        // the cases apart.
        std::set<std::string> seen;
        std::vector<Skill> skills;
        // Default limits on the system clock, so only the front matter rules decide the outcome.
        DiscoveryBudget budget(platform::system_clock(), {});
        scan_skill_dir(t.path("skills"), seen, skills, budget);
        if (!c.skill) {
            EXPECT_TRUE(skills.empty());
            continue;
        }
        ASSERT_EQ(skills.size(), 1u);
        EXPECT_EQ(skills[0].name, c.skill->first);
        EXPECT_EQ(skills[0].description, c.skill->second);
        // The recorded path is the SKILL.md file itself, not its folder.
        EXPECT_EQ(skills[0].path, t.path("skills/s/SKILL.md").string());
    }
}

// Skill folders are searched in the order .agents, .wenlo, .claude under the working folder, then
// .agents under HOME. Within one, skill folders go by name, so a-one comes before b-dup. The first
// skill to claim a name keeps it: dup comes from .agents, and HOME's one is shadowed. A folder
// inside a skill that holds its own SKILL.md is neither a skill nor part of its parent's files.
TEST(Skills, FolderOrderFirstNameWinsNestedSkillsAndRendering) {
    Tree t;
    const fs::path cwd = t.path("work"), home = t.path("home");
    t.write("work/AGENTS.md", "hint text");
    t.write("work/.agents/skills/b-dup/SKILL.md", skill_md("name: dup\ndescription: from agents"));
    t.write("work/.agents/skills/a-one/SKILL.md", skill_md("name: one\ndescription: first"));
    t.write("work/.agents/skills/a-one/refs/a.md", "A");
    t.write("work/.agents/skills/a-one/sub/SKILL.md", skill_md("name: nested"));
    t.write("work/.agents/skills/a-one/sub/x.md", "X");
    t.write("work/.wenlo/skills/w/SKILL.md", skill_md("name: wen"));
    t.write("work/.claude/skills/c/SKILL.md", skill_md("name: dup\ndescription: from claude"));
    t.write("home/.agents/skills/h/SKILL.md", skill_md("name: homeskill\ndescription: at home"));
    t.write("home/.agents/skills/h2/SKILL.md", skill_md("name: one\ndescription: shadowed"));
    // A link to a folder the skill already walks is walked once.
    fs::create_directory_symlink(t.path("work/.agents/skills/a-one/refs"), t.path("work/.agents/skills/a-one/refs-link"));

    auto [text, skills] = discover_skills(cwd.string(), home.string());
    EXPECT_EQ(names(skills), (std::vector<std::string>{"one", "dup", "wen", "homeskill"}));
    EXPECT_EQ(skills[1].description, "from agents");
    // Only refs/a.md is listed. sub/ is left out because of its own SKILL.md, and refs-link adds
    // no second copy of a.md.
    EXPECT_EQ(skills[0].files, std::vector<std::string>{t.path("work/.agents/skills/a-one/refs/a.md").string()});
    // The text has the hints section, then one "- name: description" line per skill in the order
    // found, with an empty description leaving "- wen: ". It ends with the line about load_skill.
    EXPECT_EQ(text,
              "# Additional Instructions\n"
              "\n## Project Hints\nhint text\n"
              "\n## Available Skills\n"
              "- one: first\n- dup: from agents\n- wen: \n- homeskill: at home\n"
              "\nUse the `load_skill` tool to read the full content of a skill before using it.\n");

    // With neither hints nor skills, the text is empty rather than a bare heading.
    Tree empty;
    auto [none, no_skills] = discover_skills(empty.path().string(), std::nullopt);
    EXPECT_EQ(none, "");
    EXPECT_TRUE(no_skills.empty());
}

constexpr off_t kHugeFile = off_t(1) << 40;  // sparse: costs no disk, but reading it whole would never end

// limit bounds the bytes read, and whole is true only when the file ended within it. "plain" is 6
// bytes because é takes two, so a limit of 6 reads it whole and 5 does not. A limit of 2 takes h
// plus half of é, and the half is dropped. In bad-late the invalid byte sits at offset 3, past a
// limit of 3, so it is never examined. The link to /dev/zero is followed, and the device is
// refused.
TEST(ReadUtf8File, RefusesWhatIsNotARegularFileAndReadsNoFurtherThanTheLimit) {
    Tree t;
    t.write("plain", "h\xC3\xA9llo");
    t.write("bad-early", "a\xFFz");
    t.write("bad-late", "abc\xFF");
    t.fifo("fifo");
    t.link("/dev/zero", "zero");
    t.mkdir("folder");
    t.sparse("huge", "head", kHugeFile);
    struct Case {
        std::string file;
        std::size_t limit;
        std::string text;  // or the error
        bool ok;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"plain", 100, "h\xC3\xA9llo", true, true},
        {"plain", 6, "h\xC3\xA9llo", true, true},
        {"plain", 5, "h\xC3\xA9ll", true, false},
        {"plain", 2, "h", true, false},  // the cut never splits a character
        {"bad-early", 100, "stream did not contain valid UTF-8", false, false},
        {"bad-late", 3, "abc", true, false},  // what lies past the limit is not read
        {"huge", 6, std::string("head\0\0", 6), true, false},
        {"fifo", 100, "not a regular file", false, false},
        {"zero", 100, "not a regular file", false, false},
        {"folder", 100, "not a regular file", false, false},
        {"missing", 100, "No such file or directory", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " within " + std::to_string(c.limit));
        auto r = read_utf8_file(t.path(c.file), c.limit);
        // On a mismatch, prints what was read or the error text.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->text : r.error());
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.text);
            continue;
        }
        EXPECT_TRUE(r->text == c.text);
        EXPECT_EQ(r->whole, c.whole);
    }
}

// For hints, the FIFO at the root and /dev/zero in repo/a are skipped without blocking, and the 1
// TiB file in repo/a/b yields exactly the cap. For skills, the FIFO, the device and a folder named
// SKILL.md are skipped, and huge is found from its head alone. late's invalid byte lies past
// kMaxSkillFrontMatterBytes, so late is found. long's closing line lies beyond that many bytes, so
// long never is.
TEST(ProjectHints, FifosDevicesAndHugeFilesNeitherStallNorFloodDiscovery) {
    Tree t;
    t.mkdir("repo/.git");
    t.fifo("repo/AGENTS.md");
    t.link("/dev/zero", "repo/a/AGENTS.md");
    t.sparse("repo/a/b/AGENTS.md", "huge hint ", kHugeFile);
    t.fifo("repo/a/b/.agents/skills/fifo/SKILL.md");
    t.link("/dev/zero", "repo/a/b/.agents/skills/zero/SKILL.md");
    t.mkdir("repo/a/b/.agents/skills/folder/SKILL.md");
    t.sparse("repo/a/b/.agents/skills/huge/SKILL.md", skill_md("name: huge\ndescription: big body"), kHugeFile);
    // Past what discovery reads, so never looked at.
    t.write("repo/a/b/.agents/skills/late/SKILL.md", skill_md("name: late", std::string(kMaxSkillFrontMatterBytes, 'x') + "\xFF"));
    t.write("repo/a/b/.agents/skills/long/SKILL.md",
            "---\nname: long\n" + std::string(kMaxSkillFrontMatterBytes, '#') + "\n---\n");

    auto [text, skills] = discover_skills(t.path("repo/a/b").string(), std::nullopt);
    EXPECT_EQ(names(skills), (std::vector<std::string>{"huge", "late"}));
    const std::string hints = read_project_hints(hint_folders(t.path("repo/a/b"), std::nullopt));
    // Only the cap's worth of the huge file is read: its head, then zeros from the hole.
    EXPECT_EQ(hints.size(), kMaxProjectHintsBytes);
    EXPECT_TRUE(hints.starts_with("huge hint \0"));
    EXPECT_TRUE(text.starts_with("# Additional Instructions\n\n## Project Hints\nhuge hint "));
}

// Entries and depth are counted from the skill folder down, in name order, depth first. With five
// entries the walk stops after b/d, so b/d/e.md and z.md are never reached. A depth of 1 keeps
// b/c.md but not b/d/e.md. A time budget of zero finds no skill at all.
TEST(Skills, TheWalkStaysInsideTheSkillAndWithinItsBounds) {
    Tree t;
    t.write("work/.agents/skills/s/SKILL.md", skill_md("name: s"));
    t.write("work/.agents/skills/s/a.md", "A");
    t.write("work/.agents/skills/s/b/c.md", "C");
    t.write("work/.agents/skills/s/b/d/e.md", "E");
    t.write("work/.agents/skills/s/z.md", "Z");
    const std::vector<std::string> all = {"a.md", "b/c.md", "b/d/e.md", "z.md"};
    struct Case {
        std::string name;
        DiscoveryLimits limits;
        std::optional<std::vector<std::string>> files;  // none: the skill is not found at all
    };
    const std::vector<Case> cases = {
        {"unbounded enough", {}, all},
        {"five entries: SKILL.md, a.md, b, b/c.md, b/d", {.skill_entries = 5}, std::vector<std::string>{"a.md", "b/c.md"}},
        {"one level below the skill", {.skill_depth = 1}, std::vector<std::string>{"a.md", "b/c.md", "z.md"}},
        {"no time left", {.time = std::chrono::seconds(0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manual clock never moves on its own, so only a zero time budget can run out.
        platform::ManualClock clock;
        auto skills = discover_skills(t.path("work").string(), std::nullopt, clock, c.limits).second;
        if (!c.files) {
            EXPECT_TRUE(skills.empty());
            continue;
        }
        ASSERT_EQ(skills.size(), 1u);
        std::vector<std::string> rel;
        // Files come back as full paths, so they are made relative to the skill folder before
        // comparing.
        for (const auto& f : skills[0].files) rel.push_back(fs::relative(f, t.path("work/.agents/skills/s")).string());
        EXPECT_EQ(rel, *c.files);
    }
}

// Links that lead outside the skill are left out: to a whole tree, to a single file, or to a
// folder above the skill. Dangling links are left out too. A link to a file inside is listed under
// its own name, and a link to a folder already walked adds nothing.
TEST(Skills, NamesThatLeadOutsideTheSkillAreNeitherListedNorEchoed) {
    Tree t;
    // A tree of its own elsewhere, as /etc would be.
    for (int i = 0; i < 50; ++i) t.write("elsewhere/conf" + std::to_string(i) + "/file.conf", "secret");
    t.write("elsewhere/passwd", "secret");
    const std::string skill = "work/.agents/skills/s";
    t.write(skill + "/SKILL.md", skill_md("name: s"));
    t.write(skill + "/refs/a.md", "A");
    t.link(t.path("elsewhere"), skill + "/etc");
    t.link(t.path("elsewhere/passwd"), skill + "/passwd");
    t.link(t.path(skill + "/refs"), skill + "/refs-again");  // inside, and walked already
    t.link(t.path(skill + "/refs/a.md"), skill + "/alias.md");  // inside
    t.link(t.path("work"), skill + "/up");
    t.link(t.path("nowhere"), skill + "/dangling");

    auto skills = discover_skills(t.path("work").string(), std::nullopt).second;
    ASSERT_EQ(skills.size(), 1u);
    // Files are sorted by relative path, so alias.md comes before refs/a.md.
    EXPECT_EQ(skills[0].files, (std::vector<std::string>{t.path(skill + "/alias.md").string(),
                                                         t.path(skill + "/refs/a.md").string()}));

    platform::Runtime rt{1};
    // Each name runs through a link that leaves the skill, either outward or back in through up.
    // Each is refused as not found, and the reply lists only the files discovery kept, never
    // anything from the target.
    for (const char* name : {"s/etc/passwd", "s/passwd", "s/up/.agents/skills/s/refs/a.md"}) {
        SCOPED_TRACE(name);
        auto r = zorv::testing::run_within(rt, load_skill(json::object{{"name", name}}, skills));
        EXPECT_TRUE(r.is_error);
        const std::string text = join_part_texts(r.content);
        EXPECT_TRUE(text.ends_with(" not found in skill s. Available: [\"alias.md\", \"refs/a.md\"]")) << text;
    }
    // The whole skill is its body after the front matter, then a Supporting Files section with one
    // line per file giving the load_skill name to use.
    EXPECT_EQ(join_part_texts(zorv::testing::run_within(rt, load_skill(json::object{{"name", "s"}}, skills)).content),
              "body\n\n\n## Supporting Files\n\n"
              "- alias.md (load_skill(name: \"s/alias.md\"))\n"
              "- refs/a.md (load_skill(name: \"s/refs/a.md\"))\n");
}

TEST(Skills, LoadSkillToolDefinition) {
    const ToolDefinition def = load_skill_tool_definition();
    EXPECT_EQ(def.name, "load_skill");
    // The description's length is pinned rather than its wording.
    EXPECT_EQ(def.description.size(), 298u);
    EXPECT_EQ(json::serialize(def.input_schema),
              R"({"type":"object","properties":{"name":{"type":"string","description":"The skill name as listed in the Available Skills section, or \"skill-name/relative/path\" to load a supporting file."}},"required":["name"]})");
}

// ---------------------------------------------------------------------------------------------

class LoadSkill : public ::testing::Test {
protected:
    ToolResult load(json::value args) { return zorv::testing::run_within(rt_, load_skill(std::move(args), skills_)); }
    ToolResult load(const char* name) { return load(json::value(json::object{{"name", name}})); }
    static std::string text(const ToolResult& r) { return join_part_texts(r.content); }
    void discover() { skills_ = discover_skills(t_.path("work").string(), std::nullopt).second; }

    platform::Runtime rt_{1};
    Tree t_;
    std::vector<Skill> skills_;
};

// bare's SKILL.md ends right after its closing "---" with no newline. It loads as empty text, with
// no Supporting Files section since it has no files.
TEST_F(LoadSkill, WholeSkillAndSupportingFiles) {
    t_.write("work/.agents/skills/s/SKILL.md", skill_md("name: s", "# S\nuse it\n"));
    t_.write("work/.agents/skills/s/refs/a.md", "alpha");
    t_.write("work/.agents/skills/s/sub/file.md", "in sub");
    t_.write("work/.agents/skills/bare/SKILL.md", "---\nname: bare\n---");
    discover();

    auto whole = load("s");
    EXPECT_FALSE(whole.is_error);
    EXPECT_EQ(text(whole),
              "# S\nuse it\n\n\n## Supporting Files\n\n"
              "- refs/a.md (load_skill(name: \"s/refs/a.md\"))\n"
              "- sub/file.md (load_skill(name: \"s/sub/file.md\"))\n");
    EXPECT_EQ(text(load("bare")), "");

    // A backslash is taken as a separator, and the reply names the file with forward slashes.
    auto file = load("s/sub\\file.md");
    EXPECT_FALSE(file.is_error);
    EXPECT_EQ(text(file), "# Loaded: s/sub/file.md\n\nin sub\n\n---\nFile loaded into context.");
}

// Discovery runs first, then files change under it: gone loses its SKILL.md, swapped.md becomes a
// link outside, and piped's SKILL.md becomes a FIFO. Each change is caught when loading. Available
// lists are sorted, include pipe.md (a FIFO is listed), and leave out link.md.
TEST_F(LoadSkill, FailureTexts) {
    t_.write("work/.agents/skills/s/SKILL.md", skill_md("name: s"));
    t_.write("work/.agents/skills/s/refs/a.md", "alpha");
    t_.write("work/.agents/skills/s/bad.md", "\xFF");
    t_.write("work/.agents/skills/lonely/SKILL.md", skill_md("name: lonely"));
    t_.write("work/.agents/skills/gone/SKILL.md", skill_md("name: gone"));
    t_.write("work/.agents/skills/s/swapped.md", "inside");
    t_.write("work/.agents/skills/piped/SKILL.md", skill_md("name: piped"));
    t_.fifo("work/.agents/skills/s/pipe.md");
    t_.write("outside.md", "secret");
    fs::create_symlink(t_.path("outside.md"), t_.path("work/.agents/skills/s/link.md"));
    discover();
    fs::remove(t_.path("work/.agents/skills/gone/SKILL.md"));
    // Changed after discovery: a listed file that now leads outside, a SKILL.md that is now a FIFO.
    fs::remove(t_.path("work/.agents/skills/s/swapped.md"));
    fs::create_symlink(t_.path("outside.md"), t_.path("work/.agents/skills/s/swapped.md"));
    fs::remove(t_.path("work/.agents/skills/piped/SKILL.md"));
    t_.fifo("work/.agents/skills/piped/SKILL.md");

    const std::string gone_md = t_.path("work/.agents/skills/gone/SKILL.md").string();
    const std::string piped_md = t_.path("work/.agents/skills/piped/SKILL.md").string();
    const std::string available = R"(["bad.md", "pipe.md", "refs/a.md", "swapped.md"])";
    const std::string skills = R"(["gone", "lonely", "piped", "s"])";
    struct Case {
        json::value args;
        std::string text;
    };
    // An array, or a name that is not a string, counts as a missing argument. x/y.md fails on the
    // skill before the file is looked at. Errors about a SKILL.md give its full path, while those
    // about a supporting file give the skill/name form.
    const std::vector<Case> cases = {
        {json::array{}, "load_skill: missing required argument \"name\""},
        {json::object{{"name", 3}}, "load_skill: missing required argument \"name\""},
        {json::object{{"name", "x"}}, "load_skill: skill x not found. Available: " + skills},
        {json::object{{"name", "x/y.md"}}, "load_skill: skill x not found. Available: " + skills},
        {json::object{{"name", "s/none.md"}}, "load_skill: file none.md not found in skill s. Available: " + available},
        {json::object{{"name", "lonely/a.md"}}, "load_skill: skill lonely has no supporting files."},
        {json::object{{"name", "gone"}}, "load_skill: could not read " + gone_md + ": No such file or directory"},
        {json::object{{"name", "piped"}}, "load_skill: could not read " + piped_md + ": not a regular file"},
        {json::object{{"name", "s/link.md"}}, "load_skill: file link.md not found in skill s. Available: " + available},
        {json::object{{"name", "s/swapped.md"}},
         "load_skill: refusing to load s/swapped.md: resolves outside the skill directory"},
        {json::object{{"name", "s/bad.md"}}, "load_skill: could not read s/bad.md: stream did not contain valid UTF-8"},
        {json::object{{"name", "s/pipe.md"}}, "load_skill: could not read s/pipe.md: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.args));
        auto r = load(c.args);
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(text(r), c.text);
    }
    // A link that leads outside the skill is not listed.
    EXPECT_EQ(text(load("s")).find("link.md"), std::string::npos);

    Tree none;
    // With no skills, the available list is printed empty.
    skills_.clear();
    EXPECT_EQ(text(load("any")), "load_skill: skill any not found. Available: []");
}

// Before the euro sign there are 16 h plus 32750 a, which is 32766 bytes. The sign would end at
// byte 32769, and the reply stops at 32766 rather than cutting inside it.
TEST_F(LoadSkill, RepliesAreCappedOnCharacterBoundaries) {
    // 32766 ASCII bytes then a three-byte character straddling the cap.
    const std::string body = std::string(32766 - 16, 'a') + "\xE2\x82\xAC" + std::string(7000, 'b');
    t_.write("work/.agents/skills/big/SKILL.md", "---\nname: big\n---\n" + std::string(16, 'h') + body);
    t_.write("work/.agents/skills/open/SKILL.md", "---\nname: open\n---\n");
    discover();
    auto r = load("big");
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(text(r).size(), 32766u);
    EXPECT_EQ(text(r).back(), 'a');

    // SKILL.md that opens front matter without closing it is returned whole.
    EXPECT_EQ(strip_front_matter("---\nname: x\nbody"), "---\nname: x\nbody");
    EXPECT_EQ(strip_front_matter("---\nname: x\n---\nbody"), "body");
    // A closing "---" followed directly by text still ends the front matter, and the text after it
    // is the body.
    EXPECT_EQ(strip_front_matter("---\nname: x\n---body"), "body");
}

}  // namespace
}  // namespace zorv::agent
