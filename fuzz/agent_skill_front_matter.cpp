// A skill's SKILL.md on arbitrary bytes, found as a session finds it: written into a skills folder
// of its own and scanned. A skill found has a trimmed name that is not empty and a trimmed
// description, and its text without the front matter is what follows the closing line.
#include <zorv/platform/clock.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"
#include "turn/builtin.hpp"
#include "turn/hints.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace zorv::agent;

namespace {

using zorv::fuzz::check;

struct Folder {
    fs::path skills;
    fs::path skill_md;
    Folder() {
        skills = fs::temp_directory_path() / ("zorv-fuzz-skills-" + std::to_string(::getpid()));
        fs::create_directories(skills / "one");
        skill_md = skills / "one" / "SKILL.md";
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(skills, ec);
    }
};

const Folder& folder() {
    static const Folder f;
    return f;
}

bool trimmed(std::string_view text) { return zorv::platform::unicode::trim(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(zorv::fuzz::as_text(data, size));
    {
        std::ofstream out(folder().skill_md, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::set<std::string> seen;
    std::vector<Skill> skills;
    zorv::platform::ManualClock clock;
    DiscoveryBudget budget(clock, DiscoveryLimits{});
    scan_skill_dir(folder().skills, seen, skills, budget);
    check(skills.size() <= 1);

    const std::string body = strip_front_matter(text);
    check(text.ends_with(body));
    if (skills.empty()) return 0;
    const Skill& skill = skills.front();
    check(!skill.name.empty() && trimmed(skill.name) && trimmed(skill.description));
    check(seen.contains(skill.name) && skill.path == folder().skill_md.string() && skill.files.empty());
    // A skill is described by its front matter, which the body leaves out.
    check(text.starts_with("---\n") && body.size() < text.size());
    (void)render_instructions({}, skills);
    return 0;
}
