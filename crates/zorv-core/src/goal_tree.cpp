/*
 * Reads, checks, writes and queries goal trees, which are versioned JSON objects holding a flat
 * list of goal nodes linked by parent ids. parse_goal_tree applies the byte limit, then the JSON
 * reader, then typed reading whose messages name the member path, and then validate_goal_tree.
 * serialize_goal_tree validates first and then writes compact JSON. Validation ensures unique ids,
 * one parentless goal, known parents, and bounded depth without cycles. The query functions rely
 * on that, yet their walks stay bounded on trees that were never validated. Node pointers and
 * string views into a tree stay valid only while its node vector is unchanged.
 */
#include <zorv/core/goal_tree.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include "text.hpp"

namespace zorv::core {

namespace json = platform::json;
namespace unicode = platform::unicode;
using detail::quoted;

std::string_view goal_status_name(GoalStatus status) {
    switch (status) {
        case GoalStatus::open: return "open";
        case GoalStatus::in_progress: return "in_progress";
        case GoalStatus::done: return "done";
        case GoalStatus::dropped: return "dropped";
    }
    // An out-of-range enum value is reported as "open".
    return "open";
}

std::string to_string(const GoalTreeError& error) {
    // Only JSON failures get a prefix; validation messages stand alone.
    if (error.kind == GoalTreeError::Kind::InvalidJson) return "goal tree is not valid JSON: " + error.message;
    return error.message;
}

namespace {

// The title and note limits count code points, while the id limit counts bytes, all of which are
// ASCII.
constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxNoteChars = 4000;
constexpr std::size_t kMaxAssignees = 16;
constexpr std::size_t kMaxThreads = 32;

std::unexpected<GoalTreeError> invalid(std::string message) {
    return std::unexpected(GoalTreeError{GoalTreeError::Kind::Invalid, std::move(message)});
}

// Both syntax errors and typed-reading failures use this InvalidJson kind.
std::unexpected<GoalTreeError> unreadable(std::string message) {
    return std::unexpected(GoalTreeError{GoalTreeError::Kind::InvalidJson, std::move(message)});
}

// ---- Reading the JSON form ----------------------------------------------------------------------

// A typed-reading failure, located by the member path ("nodes[2].order").
struct ReadFailure {
    std::string message;
};

using ReadResult = std::expected<void, ReadFailure>;

std::unexpected<ReadFailure> read_fail(std::string_view where, std::string what) {
    return std::unexpected(ReadFailure{std::string(where) + ": " + std::move(what)});
}

std::string type_word(const json::value& v) { return std::string(json::type_name(v)); }

ReadResult read_string(const json::value& v, std::string_view where, std::string& out) {
    if (!v.is_string()) return read_fail(where, "invalid type: " + type_word(v) + ", expected a string");
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
}

// A JSON null clears the field; any other value that is not a string is refused.
ReadResult read_optional_string(const json::value& v, std::string_view where, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = read_string(v, where, s); !r) return r;
    out = std::move(s);
    return {};
}

// The list is cleared before it is filled. Each element's path carries its index, for example
// "nodes[0].threads[3]".
ReadResult read_string_list(const json::value& v, std::string_view where, std::vector<std::string>& out) {
    if (!v.is_array()) return read_fail(where, "invalid type: " + type_word(v) + ", expected a sequence");
    out.clear();
    const auto& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
        std::string s;
        if (auto r = read_string(arr[i], std::string(where) + "[" + std::to_string(i) + "]", s); !r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

// Only JSON integers count; a fraction or an exponent makes the number a float.
ReadResult read_unsigned(const json::value& v, std::string_view where, std::uint64_t max, std::uint64_t& out) {
    // For example, 5 passes, -1 gets the unsigned-integer message and 5.0 gets the type message. A
    // value above max fails after it has already been stored in out.
    if (v.is_uint64()) {
        out = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
        out = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_int64()) {
        return read_fail(where, "invalid value: integer `" + std::to_string(v.get_int64()) +
                                    "`, expected an unsigned integer");
    } else {
        return read_fail(where, "invalid type: " + type_word(v) + ", expected an integer");
    }
    if (out > max) return read_fail(where, "invalid value: integer `" + std::to_string(out) + "` out of range");
    return {};
}

// Integers above the int64 range arrive as uint64 and are refused as out of range, not as a type
// error.
ReadResult read_signed(const json::value& v, std::string_view where, std::int64_t& out) {
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    if (v.is_uint64()) {
        return read_fail(where, "invalid value: integer `" + std::to_string(v.get_uint64()) + "` out of range");
    }
    return read_fail(where, "invalid type: " + type_word(v) + ", expected an integer");
}

ReadResult read_status(const json::value& v, std::string_view where, GoalStatus& out) {
    std::string s;
    if (auto r = read_string(v, where, s); !r) return r;
    // Names must match exactly, so "Done" is an unknown variant.
    for (auto status : {GoalStatus::open, GoalStatus::in_progress, GoalStatus::done, GoalStatus::dropped}) {
        if (s == goal_status_name(status)) {
            out = status;
            return {};
        }
    }
    return read_fail(where, "unknown variant " + quoted(s) + ", expected one of `open`, `in_progress`, `done`, `dropped`");
}

// Members are read in the order they appear, and unknown members are skipped. Only id and title
// are required; absent members keep the node's defaults.
ReadResult read_node(const json::value& v, std::string_view where, GoalNode& node) {
    if (!v.is_object()) return read_fail(where, "invalid type: " + type_word(v) + ", expected a goal object");
    bool has_id = false;
    bool has_title = false;
    for (const auto& member : v.get_object()) {
        const std::string_view key = member.key();
        const auto& value = member.value();
        const std::string at = std::string(where) + "." + std::string(key);
        // A default-constructed result means success, so unknown keys and a null updated_at both
        // pass.
        ReadResult r;
        if (key == "id") {
            has_id = true;
            r = read_string(value, at, node.id);
        } else if (key == "parent") {
            r = read_optional_string(value, at, node.parent);
        } else if (key == "title") {
            has_title = true;
            r = read_string(value, at, node.title);
        } else if (key == "note") {
            r = read_string(value, at, node.note);
        } else if (key == "status") {
            r = read_status(value, at, node.status);
        } else if (key == "assignees") {
            r = read_string_list(value, at, node.assignees);
        } else if (key == "threads") {
            r = read_string_list(value, at, node.threads);
        } else if (key == "order") {
            r = read_signed(value, at, node.order);
        } else if (key == "updated_by") {
            r = read_optional_string(value, at, node.updated_by);
        } else if (key == "updated_at") {
            if (value.is_null()) {
                node.updated_at.reset();
            } else {
                std::uint64_t n = 0;
                // The bound is the full uint64 range, so any non-negative integer is accepted.
                r = read_unsigned(value, at, UINT64_MAX, n);
                if (r) node.updated_at = n;
            }
        }
        if (!r) return r;
    }
    if (!has_id) return read_fail(where, "missing field `id`");
    if (!has_title) return read_fail(where, "missing field `title`");
    return {};
}

// Only v is required. A missing nodes member leaves the list empty, and other members are ignored.
std::expected<GoalTree, ReadFailure> read_tree(const json::value& v) {
    if (!v.is_object()) {
        return std::unexpected(ReadFailure{"invalid type: " + type_word(v) + ", expected a goal tree object"});
    }
    GoalTree tree;
    bool has_v = false;
    for (const auto& member : v.get_object()) {
        const std::string_view key = member.key();
        if (key == "v") {
            has_v = true;
            std::uint64_t n = 0;
            // v is bounded to 32 bits before the narrowing cast, so 4294967296 is refused instead
            // of wrapping.
            if (auto r = read_unsigned(member.value(), "v", UINT32_MAX, n); !r) return std::unexpected(r.error());
            tree.v = static_cast<std::uint32_t>(n);
        } else if (key == "nodes") {
            const auto& nodes = member.value();
            if (!nodes.is_array()) {
                return std::unexpected(ReadFailure{"nodes: invalid type: " + type_word(nodes) + ", expected a sequence"});
            }
            tree.nodes.clear();
            tree.nodes.reserve(nodes.get_array().size());
            std::size_t i = 0;
            for (const auto& item : nodes.get_array()) {
                GoalNode node;
                // Each node's path includes its index, so the message names the node that failed.
                if (auto r = read_node(item, "nodes[" + std::to_string(i++) + "]", node); !r) {
                    return std::unexpected(r.error());
                }
                tree.nodes.push_back(std::move(node));
            }
        }
    }
    if (!has_v) return std::unexpected(ReadFailure{"missing field `v`"});
    return tree;
}

// ---- Writing the JSON form ----------------------------------------------------------------------

void write_string_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        detail::append_json_string(out, items[i]);
    }
    out += ']';
}

// Members are written in a fixed order. parent is always written, as null when absent, while an
// empty note, empty lists and an absent updated_by or updated_at are left out.
void write_node(std::string& out, const GoalNode& node) {
    out += "{\"id\":";
    detail::append_json_string(out, node.id);
    out += ",\"parent\":";
    if (node.parent) {
        detail::append_json_string(out, *node.parent);
    } else {
        out += "null";
    }
    out += ",\"title\":";
    detail::append_json_string(out, node.title);
    if (!node.note.empty()) {
        out += ",\"note\":";
        detail::append_json_string(out, node.note);
    }
    out += ",\"status\":\"";
    out += goal_status_name(node.status);
    out += '"';
    if (!node.assignees.empty()) {
        out += ",\"assignees\":";
        write_string_list(out, node.assignees);
    }
    if (!node.threads.empty()) {
        out += ",\"threads\":";
        write_string_list(out, node.threads);
    }
    out += ",\"order\":";
    out += std::to_string(node.order);
    if (node.updated_by) {
        out += ",\"updated_by\":";
        detail::append_json_string(out, *node.updated_by);
    }
    if (node.updated_at) {
        out += ",\"updated_at\":";
        out += std::to_string(*node.updated_at);
    }
    out += '}';
}

// ---- Validation -----------------------------------------------------------------------------------

bool is_valid_goal_id(std::string_view id) {
    // Ids are 1 to 64 ASCII letters, digits, '-' or '_'; letter case is kept, so "A" and "a" are
    // different ids.
    if (id.empty() || id.size() > kMaxIdChars) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool is_hex_key(std::string_view text) { return detail::is_lower_hex_of_length(text, 64); }

// ids and threads are shared across all nodes, so ids and thread links must be unique across the
// whole tree, while assignees need only be unique within one node. The sets hold views into the
// nodes' own strings.
std::expected<void, GoalTreeError> validate_node(const GoalNode& node, std::unordered_set<std::string_view>& ids,
                                                 std::unordered_set<std::string_view>& threads) {
    if (!is_valid_goal_id(node.id)) return invalid("invalid goal id " + quoted(node.id));
    if (!ids.insert(node.id).second) return invalid("duplicate goal id " + node.id);
    // A title made only of white space counts as empty.
    if (unicode::trim(node.title).empty()) return invalid("goal title must not be empty");
    if (node.title.find_first_of("\n\r") != std::string::npos) return invalid("goal title must be a single line");
    if (unicode::count_code_points(node.title) > kMaxTitleChars) return invalid("goal title exceeds 200 characters");
    if (unicode::count_code_points(node.note) > kMaxNoteChars) return invalid("goal note exceeds 4000 characters");
    if (node.assignees.size() > kMaxAssignees) return invalid("goal has more than 16 assignees");
    if (node.threads.size() > kMaxThreads) return invalid("goal has more than 32 linked threads");
    std::unordered_set<std::string_view> assignees;
    for (const auto& a : node.assignees) {
        // Assignees must be 64-character lower-case hex keys, and a repeated assignee gets the
        // same message as a malformed one.
        if (!is_hex_key(a) || !assignees.insert(a).second) return invalid("invalid assignee " + quoted(a));
    }
    for (const auto& t : node.threads) {
        if (!is_hex_key(t)) return invalid("invalid thread id " + quoted(t));
        // A thread id may be linked to at most one goal in the tree.
        if (!threads.insert(t).second) return invalid("thread " + t + " is linked to more than one goal");
    }
    if (node.updated_by && !is_hex_key(*node.updated_by)) return invalid("invalid updated_by pubkey");
    return {};
}

}  // namespace

// An empty tree passes with no root check. Otherwise each node must pass validate_node, exactly
// one node must lack a parent, every parent must name a known id, and each chain of parents must
// reach a parentless goal.
std::expected<void, GoalTreeError> validate_goal_tree(const GoalTree& tree) {
    if (tree.v != 1) return invalid("unsupported goal tree version " + std::to_string(tree.v));
    if (tree.nodes.size() > kGoalTreeMaxNodes) return invalid("goal tree exceeds 500 nodes");

    std::unordered_set<std::string_view> ids;
    std::unordered_set<std::string_view> threads;
    std::size_t top_goals = 0;
    for (const auto& node : tree.nodes) {
        if (auto r = validate_node(node, ids, threads); !r) return r;
        if (!node.parent) ++top_goals;
    }
    // For example, two parentless nodes report "found 2", and a list in which every node has a
    // parent reports "found 0".
    if (!tree.nodes.empty() && top_goals != 1) {
        return invalid("goal tree must have exactly one layer 1 goal (found " + std::to_string(top_goals) + ")");
    }

    // Ids are unique by this point, so each id maps to the parent field of exactly one node.
    std::unordered_map<std::string_view, const std::optional<std::string>*> parent_of;
    for (const auto& node : tree.nodes) parent_of.emplace(node.id, &node.parent);
    for (const auto& node : tree.nodes) {
        if (!node.parent) continue;
        if (!parent_of.contains(*node.parent)) {
            return invalid("goal " + node.id + " has unknown parent " + *node.parent);
        }
        // The climb starts at the node's parent, and at step k current is the k-th ancestor. A
        // goal at layer L breaks out after L-1 steps, so the deepest layer accepted is
        // kGoalTreeMaxLayers. A cycle never reaches a parentless goal, so it runs into the same
        // step limit.
        std::string_view current = *node.parent;
        for (std::size_t steps = 1;; ++steps) {
            if (steps == kGoalTreeMaxLayers) {
                return invalid("goal " + node.id + " is deeper than layer 128 or part of a cycle");
            }
            const auto it = parent_of.find(current);
            // Reaching a parentless goal ends the climb. An unknown id also ends it, and that id
            // is reported when its own node's parent is checked.
            if (it == parent_of.end() || !*it->second) break;
            current = **it->second;
        }
    }
    return {};
}

// The byte limit is checked on the raw text before parsing, so oversized input is never read.
std::expected<GoalTree, GoalTreeError> parse_goal_tree(std::string_view text) {
    if (text.size() > kGoalTreeMaxBytes) return invalid("goal tree exceeds 65536 bytes");
    auto value = json::parse(text);
    if (!value) return unreadable(value.error().message);
    auto tree = read_tree(*value);
    // Typed-reading failures are reported with the InvalidJson kind, the same as syntax errors.
    if (!tree) return unreadable(std::move(tree.error().message));
    if (auto r = validate_goal_tree(*tree); !r) return std::unexpected(r.error());
    return std::move(*tree);
}

std::expected<std::string, GoalTreeError> serialize_goal_tree(const GoalTree& tree) {
    // Only a valid tree is written. The size limit is checked on the finished text, because its
    // length is known only after writing.
    if (auto r = validate_goal_tree(tree); !r) return std::unexpected(r.error());
    std::string out = "{\"v\":" + std::to_string(tree.v) + ",\"nodes\":[";
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        if (i) out += ',';
        write_node(out, tree.nodes[i]);
    }
    out += "]}";
    if (out.size() > kGoalTreeMaxBytes) return invalid("goal tree exceeds 65536 bytes");
    return out;
}

// ---- Queries ----------------------------------------------------------------------------------------

namespace {

// Returns the first node with the id; ids are unique in a validated tree.
const GoalNode* find_goal(const GoalTree& tree, std::string_view id) {
    const auto it = std::ranges::find_if(tree.nodes, [&](const GoalNode& n) { return n.id == id; });
    return it == tree.nodes.end() ? nullptr : &*it;
}

// Siblings sort by order and then by the id's bytes, so equal orders still give a fixed sequence.
bool sibling_before(const GoalNode* a, const GoalNode* b) {
    if (a->order != b->order) return a->order < b->order;
    return a->id < b->id;
}

// Children of every parent id, each list in sibling order: one pass instead of a scan per visit.
using ChildIndex = std::unordered_map<std::string_view, std::vector<const GoalNode*>>;

// Parentless goals get no entry. stable_sort keeps list order for entries whose order and id are
// both equal.
ChildIndex index_children(const GoalTree& tree) {
    ChildIndex index;
    for (const auto& node : tree.nodes) {
        if (node.parent) index[*node.parent].push_back(&node);
    }
    for (auto& [_, children] : index) std::ranges::stable_sort(children, sibling_before);
    return index;
}

// Depth first from `start`. Each goal is listed at most once and each id's children are taken up
// once: where ids repeat (a tree that was never validated) a goal could otherwise be reached again
// under every goal sharing its parent's id, and the walk would grow with the number of paths
// instead of the number of goals.
std::vector<GoalWalkEntry> walk_from(const GoalTree& tree, const GoalNode& start, std::size_t layer) {
    ChildIndex index = index_children(tree);
    std::vector<bool> seen(tree.nodes.size());
    auto first_visit = [&](const GoalNode& goal) {
        // The index is the goal's position in tree.nodes, which holds because every goal the walk
        // reaches comes from that vector.
        const auto i = static_cast<std::size_t>(&goal - tree.nodes.data());
        if (seen[i]) return false;
        seen[i] = true;
        return true;
    };
    std::vector<GoalWalkEntry> out;
    // Pending goals, the next on top; children go on in reverse so they come off in sibling order.
    std::vector<GoalWalkEntry> stack{{layer, &start}};
    while (!stack.empty()) {
        const GoalWalkEntry entry = stack.back();
        stack.pop_back();
        if (!first_visit(*entry.goal)) continue;
        out.push_back(entry);
        // Goals at the maximum layer are listed, but their children are not pushed, so the depth
        // of the walk stays bounded.
        if (entry.layer >= kGoalTreeMaxLayers) continue;
        const auto it = index.find(entry.goal->id);
        if (it == index.end()) continue;
        // The child list is moved out and its index entry erased, so a later goal with the same id
        // finds no children.
        auto children = std::move(it->second);
        index.erase(it);
        // For example, children x, y, z are pushed as z, y, x, so x comes off the stack first.
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back({entry.layer + 1, *child});
    }
    return out;
}

}  // namespace

const GoalNode* find_root_goal(const GoalTree& tree) {
    // In a validated tree exactly one node qualifies; otherwise this is the first parentless node
    // in list order.
    const auto it = std::ranges::find_if(tree.nodes, [](const GoalNode& n) { return !n.parent; });
    return it == tree.nodes.end() ? nullptr : &*it;
}

const GoalNode* goal_for_thread(const GoalTree& tree, std::string_view thread_id) {
    // The query is lower-cased because a validated tree stores thread ids as lower-case hex. The
    // first goal that links the thread is returned.
    const std::string wanted = platform::unicode::ascii_lower(thread_id);
    for (const auto& node : tree.nodes) {
        if (std::ranges::find(node.threads, wanted) != node.threads.end()) return &node;
    }
    return nullptr;
}

std::vector<const GoalNode*> goal_path(const GoalTree& tree, std::string_view id) {
    std::vector<const GoalNode*> path;
    const GoalNode* goal = find_goal(tree, id);
    while (goal) {
        path.push_back(goal);
        // The cap of kGoalTreeMaxLayers + 1 entries keeps a parent cycle in an unvalidated tree
        // from looping forever.
        if (path.size() == kGoalTreeMaxLayers + 1 || !goal->parent) break;
        goal = find_goal(tree, *goal->parent);
    }
    // Reversed so the path runs from the farthest ancestor found down to the goal itself; an
    // unknown id gives an empty path.
    std::ranges::reverse(path);
    return path;
}

bool goal_exists(const GoalTree& tree, std::string_view id) { return find_goal(tree, id) != nullptr; }

// The layer is the path length, so the root is layer 1 and its children layer 2; nullopt means the
// id is unknown.
std::optional<std::size_t> goal_layer(const GoalTree& tree, std::string_view id) {
    const auto length = goal_path(tree, id).size();
    if (length == 0) return std::nullopt;
    return length;
}

// Uses the same sibling order as the walk, found by a linear scan; an unknown or childless id
// gives an empty list.
std::vector<const GoalNode*> child_goals(const GoalTree& tree, std::string_view id) {
    std::vector<const GoalNode*> children;
    for (const auto& node : tree.nodes) {
        if (node.parent && *node.parent == id) children.push_back(&node);
    }
    std::ranges::stable_sort(children, sibling_before);
    return children;
}

std::vector<GoalWalkEntry> walk_goal_tree(const GoalTree& tree) {
    const GoalNode* root = find_root_goal(tree);
    if (!root) return {};
    // The walk starts at layer 1 from the first parentless goal; a tree with no parentless goal,
    // including an empty one, gives nothing.
    return walk_from(tree, *root, 1);
}

std::vector<GoalWalkEntry> goal_subtree(const GoalTree& tree, std::string_view id) {
    const GoalNode* goal = find_goal(tree, id);
    if (!goal) return {};
    // Starting at the goal's path length makes the layers match those in walk_goal_tree.
    return walk_from(tree, *goal, goal_path(tree, id).size());
}

// The first entry is the goal itself and is not counted, so a goal with three descendants, two of
// them done, gives {2, 3}. An unknown id gives {0, 0}.
std::pair<std::size_t, std::size_t> subgoal_progress(const GoalTree& tree, std::string_view id) {
    const auto entries = goal_subtree(tree, id);
    if (entries.empty()) return {0, 0};
    const auto done = std::count_if(entries.begin() + 1, entries.end(),
                                    [](const GoalWalkEntry& e) { return e.goal->status == GoalStatus::done; });
    return {static_cast<std::size_t>(done), entries.size() - 1};
}

}  // namespace zorv::core
