#include "power_cut_model.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

constexpr uint64_t kPageBytes = 4096;
// More cuts than this in one run means a scenario too large to replay.
constexpr size_t kMostCuts = 2000000;

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string &folder, const std::string &name) {
    return folder.empty() ? name : folder + "/" + name;
}

// A write, or a truncate to offset.
struct DataOp {
    bool truncate;
    uint64_t offset;
    Bytes bytes;
};

// A file or a folder of the replay.
struct Node {
    bool folder;
    std::string label;  // its first path, for messages
    Bytes initial = {};
    std::vector<DataOp> ops = {};
};

enum class EntryKind { kLink, kRename, kUnlink };

// A change to one folder's entries.
struct EntryOp {
    EntryKind kind;
    std::string name;
    std::string to;
    int node;
    bool over_existing;  // a rename onto a name that was taken
    size_t data_before;  // a rename: the node's data ops issued before it
};

// How far the run had got at one instant: per folder (by path) and per node,
// the changes issued and those an fsync made durable.
struct Point {
    std::map<std::string, size_t> issued_entries, durable_entries;
    std::vector<size_t> issued_data, durable_data;
    std::string after;        // the call just made
    bool last_before_a_sync;  // the next call is an fsync, or there is none
};

struct Replay {
    std::vector<Node> nodes;
    std::map<std::string, std::map<std::string, int>> initial_entries;  // folder -> name -> node
    std::map<std::string, std::vector<EntryOp>> folder_ops;             // by folder path
    std::map<int, std::string> folder_paths;                            // folder node -> path
    std::map<std::string, int> names;  // the run's view: path -> node
    std::map<std::string, size_t> durable_entries;
    std::vector<size_t> durable_data;
    std::vector<Point> points;
};

int add_node(Replay *replay, Node node) {
    replay->nodes.push_back(std::move(node));
    replay->durable_data.push_back(0);
    return static_cast<int>(replay->nodes.size()) - 1;
}

int add_folder(Replay *replay, const std::string &path) {
    const int node = add_node(replay, {true, path});
    replay->folder_paths[node] = path;
    replay->folder_ops[path];
    return node;
}

int node_at(const Replay &replay, const std::string &path, const RecordedCall &call) {
    const auto found = replay.names.find(path);
    if (found == replay.names.end())
        throw std::runtime_error("the replay holds no " + path + " for: " + call.text);
    return found->second;
}

std::vector<EntryOp> &ops_of_folder(Replay *replay, const std::string &path,
                                    const RecordedCall &call) {
    const std::string folder = parent_of(path);
    if (!folder.empty() && replay->folder_ops.count(folder) == 0)
        throw std::runtime_error("no folder " + folder + " for: " + call.text);
    return replay->folder_ops[folder];
}

void apply_call(Replay *replay, const RecordedCall &call) {
    const std::string &path = call.path;
    switch (call.kind) {
        case CallKind::kMkdir: {
            const int node = add_folder(replay, path);
            ops_of_folder(replay, path, call)
                .push_back({EntryKind::kLink, name_of(path), "", node, false, 0});
            replay->names[path] = node;
            break;
        }
        case CallKind::kRmdir:
        case CallKind::kUnlink: {
            const int node = node_at(*replay, path, call);
            ops_of_folder(replay, path, call)
                .push_back({EntryKind::kUnlink, name_of(path), "", node, false, 0});
            replay->names.erase(path);
            break;
        }
        case CallKind::kOpen: {
            const auto found = replay->names.find(path);
            if (found == replay->names.end()) {
                if ((call.flags & O_CREAT) == 0)
                    throw std::runtime_error("no file for: " + call.text);
                const int node = add_node(replay, {false, path});
                ops_of_folder(replay, path, call)
                    .push_back({EntryKind::kLink, name_of(path), "", node, false, 0});
                replay->names[path] = node;
            } else if ((call.flags & O_TRUNC) != 0 && !replay->nodes[found->second].folder) {
                replay->nodes[found->second].ops.push_back({true, 0, {}});
            }
            break;
        }
        case CallKind::kWrite:
            replay->nodes[node_at(*replay, path, call)].ops.push_back(
                {false, call.offset, call.bytes});
            break;
        case CallKind::kTruncate:
            replay->nodes[node_at(*replay, path, call)].ops.push_back({true, call.offset, {}});
            break;
        case CallKind::kSync: {
            const int node = node_at(*replay, path, call);
            if (replay->nodes[node].folder)
                replay->durable_entries[path] = replay->folder_ops[path].size();
            else
                replay->durable_data[node] = replay->nodes[node].ops.size();
            break;
        }
        case CallKind::kRename: {
            if (parent_of(path) != parent_of(call.to))
                throw std::runtime_error("a rename between folders: " + call.text);
            const int node = node_at(*replay, path, call);
            if (path == call.to) break;
            const bool over_existing = replay->names.count(call.to) != 0;
            ops_of_folder(replay, path, call)
                .push_back({EntryKind::kRename, name_of(path), name_of(call.to), node,
                            over_existing, replay->nodes[node].ops.size()});
            replay->names.erase(path);
            replay->names[call.to] = node;
            break;
        }
    }
}

Point point_of(const Replay &replay, const std::string &after) {
    Point point;
    point.after = after;
    point.last_before_a_sync = true;
    for (const auto &[path, ops] : replay.folder_ops) {
        point.issued_entries[path] = ops.size();
        const auto durable = replay.durable_entries.find(path);
        point.durable_entries[path] = durable == replay.durable_entries.end() ? 0 : durable->second;
    }
    for (const Node &node : replay.nodes) point.issued_data.push_back(node.ops.size());
    point.durable_data = replay.durable_data;
    return point;
}

Replay replay_of(const Tree &initial, const std::vector<RecordedCall> &calls) {
    Replay replay;
    replay.folder_ops[""];
    for (const std::string &folder : initial.folders) {
        const int node = add_folder(&replay, folder);
        replay.initial_entries[parent_of(folder)][name_of(folder)] = node;
        replay.names[folder] = node;
    }
    for (const auto &[path, content] : initial.files) {
        const int node = add_node(&replay, {false, path, content});
        replay.initial_entries[parent_of(path)][name_of(path)] = node;
        replay.names[path] = node;
    }
    replay.points.push_back(point_of(replay, "before the first call"));
    for (size_t i = 0; i < calls.size(); ++i) {
        replay.points.back().last_before_a_sync = calls[i].kind == CallKind::kSync;
        apply_call(&replay, calls[i]);
        replay.points.push_back(
            point_of(replay, "after call " + std::to_string(i + 1) + " (" + calls[i].text + ")"));
    }
    return replay;
}

void apply_data(Bytes *content, const DataOp &op, uint64_t end) {
    if (op.truncate) {
        content->resize(op.offset);
        return;
    }
    const uint64_t stop = std::min<uint64_t>(end, op.offset + op.bytes.size());
    if (stop <= op.offset) return;
    if (content->size() < stop) content->resize(stop);
    std::copy(op.bytes.begin(), op.bytes.begin() + (stop - op.offset),
              content->begin() + op.offset);
}

// What a file holds with its first kept ops, the last one ending at cut_end
// (UINT64_MAX when whole).
Bytes content_of(const Node &node, size_t kept, uint64_t cut_end) {
    Bytes content = node.initial;
    for (size_t i = 0; i < kept; ++i)
        apply_data(&content, node.ops[i], i + 1 == kept ? cut_end : UINT64_MAX);
    return content;
}

// The folder's entries once its first kept changes are applied.
std::map<std::string, int> entries_of(const Replay &replay, const std::string &folder,
                                      size_t kept) {
    std::map<std::string, int> entries;
    const auto initial = replay.initial_entries.find(folder);
    if (initial != replay.initial_entries.end()) entries = initial->second;
    const std::vector<EntryOp> &ops = replay.folder_ops.at(folder);
    for (size_t i = 0; i < kept; ++i) {
        const EntryOp &op = ops[i];
        if (op.kind == EntryKind::kLink) entries[op.name] = op.node;
        if (op.kind == EntryKind::kUnlink) entries.erase(op.name);
        if (op.kind == EntryKind::kRename) {
            entries.erase(op.name);
            entries[op.to] = op.node;
        }
    }
    return entries;
}

bool carries_data(CutModel model, const EntryOp &op) {
    return op.kind == EntryKind::kRename &&
           (model == CutModel::kOrdered || (model == CutModel::kReplace && op.over_existing));
}

// One choice of what a file keeps: its first `kept` data ops, the last one
// ending at cut_end.
struct DataChoice {
    size_t kept;
    uint64_t cut_end;
};

// The choices for a node that must keep at least `least` ops whole.
std::vector<DataChoice> data_choices(const Node &node, size_t durable, size_t least,
                                     size_t issued) {
    std::vector<DataChoice> choices;
    const size_t first = std::max(durable, least);
    for (size_t kept = first; kept <= issued; ++kept) {
        choices.push_back({kept, UINT64_MAX});
        if (kept == first) continue;
        const DataOp &last = node.ops[kept - 1];
        if (last.truncate) continue;
        const uint64_t end = last.offset + last.bytes.size();
        for (uint64_t page = (last.offset / kPageBytes + 1) * kPageBytes; page < end;
             page += kPageBytes)
            choices.push_back({kept, page});
    }
    return choices;
}

// Each folder's entries by path: name -> node.
using FolderEntries = std::map<std::string, std::map<std::string, int>>;

FolderEntries entries_kept(const Replay &replay, const std::map<std::string, size_t> &kept) {
    FolderEntries entries;
    for (const auto &[folder, count] : kept) entries[folder] = entries_of(replay, folder, count);
    return entries;
}

// The tree the entries show, each file holding the content contents gives
// its node.
void add_tree(const Replay &replay, const std::string &folder, const FolderEntries &entries,
              const std::vector<const Bytes *> &contents, Tree *tree) {
    for (const auto &[name, node] : entries.at(folder)) {
        const std::string path = join(folder, name);
        if (replay.nodes[node].folder) {
            tree->folders.insert(path);
            add_tree(replay, replay.folder_paths.at(node), entries, contents, tree);
        } else {
            tree->files[path] = *contents[node];
        }
    }
}

// The files a tree of these entries shows, below folder.
void add_visible_files(const Replay &replay, const std::string &folder,
                       const FolderEntries &entries, std::set<int> *files) {
    for (const auto &[name, node] : entries.at(folder)) {
        if (replay.nodes[node].folder)
            add_visible_files(replay, replay.folder_paths.at(node), entries, files);
        else
            files->insert(node);
    }
}

// A short key of the tree the entries show: every content stands for itself
// by its number in the list of distinct contents, and the files unseen
// accepts are left out.
void add_key(const Replay &replay, const std::string &folder, const FolderEntries &entries,
             const std::vector<int> &content_ids,
             const std::function<bool(const std::string &)> &unseen, std::string *key) {
    for (const auto &[name, node] : entries.at(folder)) {
        const std::string path = join(folder, name);
        if (replay.nodes[node].folder) {
            *key += "d" + path + '\0';
            add_key(replay, replay.folder_paths.at(node), entries, content_ids, unseen, key);
        } else if (!unseen(path)) {
            *key += "f" + path + '\0' + std::to_string(content_ids[node]) + '\0';
        }
    }
}

// Counts through every combination of choices, each position below its
// size; false once every one has been seen.
bool next_combination(std::vector<size_t> *at, const std::vector<size_t> &sizes) {
    for (size_t i = 0; i < at->size(); ++i) {
        if (++(*at)[i] < sizes[i]) return true;
        (*at)[i] = 0;
    }
    return false;
}

// Orders contents as std::less would. Spelled out, for GCC 12 at -O3 takes
// the library's own comparison of two vectors for a read past any object.
struct ContentOrder {
    bool operator()(const Bytes &a, const Bytes &b) const {
        const size_t common = std::min(a.size(), b.size());
        for (size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    }
};

struct Collector {
    std::function<bool(const std::string &)> unseen;
    std::set<std::string> seen;
    std::vector<CrashState> states;
    size_t cuts = 0;
    // Every distinct content a file took, numbered, and the number of each
    // (node, ops kept, cut) already worked out.
    std::map<Bytes, int, ContentOrder> content_ids;
    std::vector<const Bytes *> contents;
    std::map<std::tuple<int, size_t, uint64_t>, int> choice_ids;
};

int content_id(const Replay &replay, int node, const DataChoice &choice, Collector *collector) {
    const auto memo = std::make_tuple(node, choice.kept, choice.cut_end);
    const auto found = collector->choice_ids.find(memo);
    if (found != collector->choice_ids.end()) return found->second;
    const auto [at, added] =
        collector->content_ids.emplace(content_of(replay.nodes[node], choice.kept, choice.cut_end),
                                       static_cast<int>(collector->contents.size()));
    if (added) collector->contents.push_back(&at->first);
    collector->choice_ids[memo] = at->second;
    return at->second;
}

// Every tree the entries can show at one instant, each visible file keeping
// a prefix of its data ops from its synced ones on and at least needs[node];
// adds each new one, told by how_entries what the folders kept.
void collect_data_cuts(const Replay &replay, const Point &point, CutModel model,
                       const FolderEntries &entries, const std::vector<size_t> &needs,
                       const std::string &how_entries, Collector *collector) {
    std::set<int> visible;
    add_visible_files(replay, "", entries, &visible);
    const std::vector<int> files(visible.begin(), visible.end());
    std::vector<std::vector<DataChoice>> choices;
    std::vector<size_t> choice_sizes;
    for (const int n : files) {
        choices.push_back(
            data_choices(replay.nodes[n], point.durable_data[n], needs[n], point.issued_data[n]));
        choice_sizes.push_back(choices.back().size());
    }
    std::vector<size_t> choice_at(files.size(), 0);
    std::vector<int> ids(replay.nodes.size(), -1);
    do {
        if (++collector->cuts > kMostCuts)
            throw std::runtime_error("too many power cuts to list; make the scenario smaller");
        for (size_t f = 0; f < files.size(); ++f)
            ids[files[f]] = content_id(replay, files[f], choices[f][choice_at[f]], collector);
        std::string key;
        add_key(replay, "", entries, ids, collector->unseen, &key);
        if (!collector->seen.insert(std::move(key)).second) continue;
        std::ostringstream how;
        how << "cut " << point.after << " under " << cut_model_name(model)
            << "; kept:" << how_entries;
        for (size_t f = 0; f < files.size(); ++f) {
            const DataChoice &choice = choices[f][choice_at[f]];
            if (point.issued_data[files[f]] == 0) continue;
            how << " " << replay.nodes[files[f]].label << " " << choice.kept << "/"
                << point.issued_data[files[f]] << " writes";
            if (choice.cut_end != UINT64_MAX) how << " (the last cut at " << choice.cut_end << ")";
            how << ";";
        }
        std::vector<const Bytes *> contents(replay.nodes.size(), nullptr);
        for (const int n : files) contents[n] = collector->contents[ids[n]];
        Tree tree;
        add_tree(replay, "", entries, contents, &tree);
        collector->states.push_back({std::move(tree), model, how.str()});
    } while (next_combination(&choice_at, choice_sizes));
}

// Every state of one model at one instant: each folder keeps a prefix of its
// changes from its durable ones on, and each file a prefix of its data ops,
// as the kept renames require.
void states_at(const Replay &replay, const Point &point, CutModel model, Collector *collector) {
    std::vector<std::string> folders;
    std::vector<size_t> folder_sizes;
    for (const auto &[path, issued] : point.issued_entries) {
        folders.push_back(path);
        folder_sizes.push_back(issued - point.durable_entries.at(path) + 1);
    }
    std::vector<size_t> folder_at(folders.size(), 0);
    do {
        std::map<std::string, size_t> kept_entries;
        // Nodes made after this instant are in no folder yet.
        const size_t nodes = point.issued_data.size();
        std::vector<size_t> least(nodes, 0);
        for (size_t f = 0; f < folders.size(); ++f) {
            const size_t kept = point.durable_entries.at(folders[f]) + folder_at[f];
            kept_entries[folders[f]] = kept;
            const std::vector<EntryOp> &ops = replay.folder_ops.at(folders[f]);
            for (size_t i = 0; i < kept; ++i)
                if (carries_data(model, ops[i]))
                    least[ops[i].node] = std::max(least[ops[i].node], ops[i].data_before);
        }
        std::ostringstream how;
        for (size_t f = 0; f < folders.size(); ++f)
            if (point.issued_entries.at(folders[f]) > 0)
                how << " folder " << (folders[f].empty() ? "." : folders[f]) << " "
                    << kept_entries[folders[f]] << "/" << point.issued_entries.at(folders[f])
                    << " entries;";
        collect_data_cuts(replay, point, model, entries_kept(replay, kept_entries), least,
                          how.str(), collector);
    } while (next_combination(&folder_at, folder_sizes));
}

// A binding one name may end with under reorder: the node it names (-1 for
// none), and how many of that node's data ops the change that made it needs.
struct Binding {
    int node;
    size_t least;
};

// One name of one folder that a change touched after the folder's last
// fsync, with every binding it may end with.
struct NameSlot {
    std::string folder;
    std::string name;
    std::vector<Binding> bindings;
};

void add_binding(std::vector<Binding> *bindings, Binding binding) {
    for (Binding &each : *bindings) {
        if (each.node != binding.node) continue;
        each.least = std::min(each.least, binding.least);
        return;
    }
    bindings->push_back(binding);
}

// Every state of reorder at one instant: each folder holds its entries as of
// its last fsync, and each name a later change touched ends with any binding
// it had since; each visible file keeps a prefix of its data ops, as the
// kept bindings and the synced renames require.
void reorder_states_at(const Replay &replay, const Point &point, Collector *collector) {
    FolderEntries durable;
    std::vector<size_t> least(point.issued_data.size(), 0);
    std::vector<NameSlot> slots;
    for (const auto &[folder, issued] : point.issued_entries) {
        const size_t synced = point.durable_entries.at(folder);
        durable[folder] = entries_of(replay, folder, synced);
        const std::vector<EntryOp> &ops = replay.folder_ops.at(folder);
        for (size_t i = 0; i < synced; ++i)
            if (carries_data(CutModel::kReplace, ops[i]))
                least[ops[i].node] = std::max(least[ops[i].node], ops[i].data_before);
        std::map<std::string, std::vector<Binding>> touched;
        // A structured binding cannot be captured before C++20 in clang 14.
        const auto &durable_here = durable[folder];
        const auto touch = [&](const std::string &name, Binding binding) {
            if (touched.count(name) == 0) {
                const auto found = durable_here.find(name);
                touched[name] = {{found == durable_here.end() ? -1 : found->second, 0}};
            }
            add_binding(&touched[name], binding);
        };
        for (size_t i = synced; i < issued; ++i) {
            const EntryOp &op = ops[i];
            if (op.kind == EntryKind::kLink) touch(op.name, {op.node, 0});
            if (op.kind == EntryKind::kUnlink) touch(op.name, {-1, 0});
            if (op.kind == EntryKind::kRename) {
                touch(op.name, {-1, 0});
                touch(op.to, {op.node, carries_data(CutModel::kReplace, op) ? op.data_before : 0});
            }
        }
        for (auto &[name, bindings] : touched) slots.push_back({folder, name, bindings});
    }
    std::vector<size_t> slot_sizes, slot_at(slots.size(), 0);
    for (const NameSlot &slot : slots) slot_sizes.push_back(slot.bindings.size());
    do {
        FolderEntries entries = durable;
        std::vector<size_t> needs = least;
        std::ostringstream kept;
        for (size_t s = 0; s < slots.size(); ++s) {
            const NameSlot &slot = slots[s];
            const Binding &binding = slot.bindings[slot_at[s]];
            const std::string path = join(slot.folder, slot.name);
            if (binding.node < 0) {
                entries[slot.folder].erase(slot.name);
                kept << " " << path << " absent;";
                continue;
            }
            entries[slot.folder][slot.name] = binding.node;
            needs[binding.node] = std::max(needs[binding.node], binding.least);
            kept << " " << path << " as " << replay.nodes[binding.node].label << ";";
        }
        collect_data_cuts(replay, point, CutModel::kReorder, entries, needs, kept.str(), collector);
    } while (next_combination(&slot_at, slot_sizes));
}

}  // namespace

std::vector<RecordedCall> parse_record(const std::string &text, const Bytes &bytes,
                                       const std::string &root) {
    std::vector<RecordedCall> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        std::istringstream words(fields[0]);
        std::string name;
        words >> name;
        if (fields.size() < 2) throw std::runtime_error("a record line without a path: " + line);
        // Each path made relative to root; a call on a path outside it is left out.
        std::vector<std::string> paths;
        bool outside = false;
        for (size_t i = 1; i < fields.size(); ++i) {
            const std::string &path = fields[i];
            if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
                outside = true;
                continue;
            }
            if (path != root && path.rfind(root + "/", 0) != 0) {
                outside = true;
                continue;
            }
            std::string relative =
                std::filesystem::path(path.substr(root.size())).relative_path().lexically_normal();
            while (!relative.empty() && relative.back() == '/') relative.pop_back();
            paths.push_back(relative == "." ? "" : relative);
        }
        if (paths.empty()) continue;
        if (outside) throw std::runtime_error("a call across the root's edge: " + line);
        RecordedCall call{CallKind::kOpen, paths[0]};
        call.text = line;
        if (name == "open") {
            int fd = 0;
            words >> fd >> call.flags;
        } else if (name == "write") {
            uint64_t length = 0, at = 0;
            call.kind = CallKind::kWrite;
            words >> call.offset >> length >> at;
            if (at + length > bytes.size())
                throw std::runtime_error("a write past the recorded bytes: " + line);
            call.bytes.assign(bytes.begin() + at, bytes.begin() + at + length);
        } else if (name == "ftruncate") {
            call.kind = CallKind::kTruncate;
            words >> call.offset;
        } else if (name == "fsync" || name == "fdatasync") {
            call.kind = CallKind::kSync;
        } else if (name == "unlink") {
            call.kind = CallKind::kUnlink;
        } else if (name == "mkdir") {
            call.kind = CallKind::kMkdir;
        } else if (name == "rmdir") {
            call.kind = CallKind::kRmdir;
        } else if (name == "rename" && paths.size() == 2) {
            int flags = -1;
            words >> flags;
            // RENAME_NOREPLACE changes nothing once the call went through.
            if (flags != 0 && flags != 1)
                throw std::runtime_error("a rename the replay cannot model: " + line);
            call.kind = CallKind::kRename;
            call.to = paths[1];
        } else {
            throw std::runtime_error("a call the replay cannot model: " + line);
        }
        if (words.fail()) throw std::runtime_error("a record line not understood: " + line);
        calls.push_back(std::move(call));
    }
    return calls;
}

const char *cut_model_name(CutModel model) {
    switch (model) {
        case CutModel::kOrdered:
            return "ordered";
        case CutModel::kReplace:
            return "replace";
        case CutModel::kWriteback:
            return "writeback";
        case CutModel::kReorder:
            return "reorder";
    }
    return "?";
}

Tree replay_all(const Tree &initial, const std::vector<RecordedCall> &calls) {
    const Replay replay = replay_of(initial, calls);
    const Point &last = replay.points.back();
    std::vector<Bytes> contents;
    std::vector<const Bytes *> content_at;
    for (size_t n = 0; n < replay.nodes.size(); ++n)
        contents.push_back(content_of(replay.nodes[n], last.issued_data[n], UINT64_MAX));
    for (const Bytes &content : contents) content_at.push_back(&content);
    Tree tree;
    add_tree(replay, "", entries_kept(replay, last.issued_entries), content_at, &tree);
    return tree;
}

std::vector<CrashState> crash_states(const Tree &initial, const std::vector<RecordedCall> &calls,
                                     const std::function<bool(const std::string &)> &unseen) {
    const Replay replay = replay_of(initial, calls);
    Collector collector;
    collector.unseen = unseen;
    for (const CutModel model : {CutModel::kOrdered, CutModel::kReplace, CutModel::kWriteback})
        for (const Point &point : replay.points) states_at(replay, point, model, &collector);
    // Without an fsync between two instants, reorder can leave at the later
    // one every tree it can leave at the earlier one.
    for (const Point &point : replay.points)
        if (point.last_before_a_sync) reorder_states_at(replay, point, &collector);
    return collector.states;
}
