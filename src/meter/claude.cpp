// Claude Code: one JSON object per line under ~/.claude/projects/<project>/.
// An assistant line carries the message's usage; a streamed message repeats
// its id on several lines and counts once, with the counts of its last line.
// A Read tool use is answered by a tool result in a later user line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/files.hpp"
#include "meter/lines.hpp"
#include "meter/meter.hpp"
#include "meter/ondemand.hpp"
#include "meter/walk.hpp"
#include "tokens/tokens.hpp"

namespace kov::meter {

namespace {

using json::Got;
namespace od = json::od;

struct Pending {
    Nanos ts = 0;
    std::string path;
};

struct FileScan {
    std::vector<Usage> usages;  // first-seen order of their ids, last line's values
    std::vector<Read> reads;
    int64_t skipped = 0;
};

// The string keys of a content block; `input` and `content` are read only
// when the block needs them.
struct Block {
    std::string_view type, name, id, toolUseID, text;
};

Got readBlock(od::object& o, Block& b) {
    Got g = json::text(o, "type", b.type);
    g = json::worst(g, json::text(o, "name", b.name));
    g = json::worst(g, json::text(o, "id", b.id));
    g = json::worst(g, json::text(o, "tool_use_id", b.toolUseID));
    return json::worst(g, json::text(o, "text", b.text));
}

// Calls fn(block object, block) for every block of an array of content
// blocks. Shape when the array does not decode as blocks (then the caller
// drops what fn gathered); a null element is an empty block.
template <class Fn>
Got forEachBlock(od::value& arr, Fn&& fn) {
    od::array a;
    if (auto e = arr.get_array().get(a)) return json::fromError(e);
    for (auto elem : a) {
        od::value v;
        if (auto e = elem.get(v)) return json::fromError(e);
        bool isNull = false;
        if (auto e = v.is_null().get(isNull)) return json::fromError(e);
        if (isNull) continue;
        od::object o;
        if (auto e = v.get_object().get(o)) return json::fromError(e);
        Block b;
        if (Got g = readBlock(o, b); g != Got::Ok) return g;
        if (Got g = fn(o, b); g != Got::Ok) return g;
    }
    return Got::Ok;
}

// The text a tool result returned: a plain string, or the texts of its text
// blocks joined without separators; anything else is empty.
Got resultText(od::object& block, std::string& out) {
    out.clear();
    od::value content;
    bool present;
    if (Got g = json::field(block, "content", content, present); g != Got::Ok || !present) return g;
    od::json_type t;
    if (auto e = content.type().get(t)) return json::fromError(e);
    if (t == od::json_type::string) {
        std::string_view s;
        if (auto e = content.get_string().get(s)) return json::fromError(e);
        out = s;
        return Got::Ok;
    }
    if (t != od::json_type::array) return Got::Ok;
    Got g = forEachBlock(content, [&](od::object&, const Block& b) {
        if (b.type == "text") out += b.text;
        return Got::Ok;
    });
    if (g == Got::Shape) out.clear();
    return g == Got::Broken ? g : Got::Ok;
}

// The file_path of a Read tool use's input; empty when the input is not an
// object with a text file_path.
Got readPath(od::object& block, std::string_view& path) {
    path = {};
    od::value input;
    bool present;
    if (Got g = json::field(block, "input", input, present); g != Got::Ok || !present) return g;
    od::object o;
    if (auto e = input.get_object().get(o)) return e == simdjson::INCORRECT_TYPE ? Got::Ok : Got::Broken;
    if (Got g = json::text(o, "file_path", path); g != Got::Ok) {
        path = {};
        return g == Got::Shape ? Got::Ok : g;
    }
    return Got::Ok;
}

struct Counts {
    int64_t in = 0, out = 0, cacheRead = 0, cacheWrite = 0;
};

Got readCounts(od::object& o, Counts& c) {
    Got g = json::count(o, "input_tokens", c.in);
    g = json::worst(g, json::count(o, "output_tokens", c.out));
    g = json::worst(g, json::count(o, "cache_read_input_tokens", c.cacheRead));
    return json::worst(g, json::count(o, "cache_creation_input_tokens", c.cacheWrite));
}

// The four counters of a usage object; when it reports no output but lists
// iterations, the sums over the iterations.
Got readUsage(od::object& msg, Counts& c) {
    c = {};
    od::value usage;
    bool present;
    if (Got g = json::field(msg, "usage", usage, present); g != Got::Ok || !present) return g;
    od::object u;
    if (auto e = usage.get_object().get(u)) return json::fromError(e);
    if (Got g = readCounts(u, c); g != Got::Ok) return g;
    od::value iters;
    if (Got g = json::field(u, "iterations", iters, present); g != Got::Ok || !present) return g;
    od::array a;
    if (auto e = iters.get_array().get(a)) return json::fromError(e);
    Counts sum;
    bool any = false;
    for (auto elem : a) {
        od::value v;
        if (auto e = elem.get(v)) return json::fromError(e);
        bool isNull = false;
        if (auto e = v.is_null().get(isNull)) return json::fromError(e);
        any = true;
        if (isNull) continue;
        od::object io;
        if (auto e = v.get_object().get(io)) return json::fromError(e);
        Counts one;
        if (Got g = readCounts(io, one); g != Got::Ok) return g;
        sum.in += one.in, sum.out += one.out, sum.cacheRead += one.cacheRead, sum.cacheWrite += one.cacheWrite;
    }
    if (c.out == 0 && any) c = sum;
    return Got::Ok;
}

class ClaudeFile {
public:
    ClaudeFile(const std::string& path, const Window& w, const KnownReads* known, od::parser& parser)
        : path_(path), w_(w), known_(known), parser_(parser) {}

    FileScan scan() {
        out_.skipped = forEachLine(path_, kFirstBuffer, kMaxLine,
                                   [&](std::string_view line, size_t) { return this->line(line) == Got::Broken; });
        return std::move(out_);
    }

private:
    // Broken: the line mattered and could not be read.
    Got line(std::string_view line) {
        // Only an assistant message, or a user line while reads await their
        // results, can change anything; others are only checked to be JSON (a
        // type spelled with escapes would be missed, and no host writes one).
        if (line.find("\"assistant\"") == std::string_view::npos &&
            (pending_.empty() || line.find("\"tool_result\"") == std::string_view::npos))
            return json::isObjectLine(parser_, line) ? Got::Ok : Got::Broken;
        od::document doc;
        if (parser_.iterate(line.data(), line.size(), line.size() + kLinePadding).get(doc)) return Got::Broken;
        od::object obj;
        if (doc.get_object().get(obj)) return Got::Broken;
        std::string_view type;
        if (json::text(obj, "type", type) != Got::Ok) return Got::Broken;
        const bool user = type == "user";
        if (user ? pending_.empty() : type != "assistant") return Got::Ok;  // nothing this line can change

        std::string_view stamp;
        Nanos ts;
        if (json::text(obj, "timestamp", stamp) != Got::Ok || !ParseTime(stamp, ts)) return Got::Broken;
        if (user) return userLine(obj);

        if (!w_.contains(ts)) return Got::Ok;
        std::string_view cwd;
        if (json::text(obj, "cwd", cwd) != Got::Ok) return Got::Broken;
        if (!w_.relevantCwd(cwd)) return Got::Ok;
        return assistantLine(obj, ts);
    }

    // Tool results that answer a pending read become reads.
    Got userLine(od::object& obj) {
        std::string_view cwd, id, model;
        if (json::text(obj, "cwd", cwd) != Got::Ok) return Got::Broken;
        od::object msg;
        bool hasMsg;
        if (message(obj, msg, hasMsg) != Got::Ok) return Got::Broken;
        if (!hasMsg) return Got::Ok;
        Counts c;
        if (json::text(msg, "id", id) != Got::Ok || json::text(msg, "model", model) != Got::Ok ||
            readUsage(msg, c) != Got::Ok)
            return Got::Broken;
        od::value content;
        bool present;
        if (json::field(msg, "content", content, present) != Got::Ok) return Got::Broken;
        if (!present) return Got::Ok;
        struct Answer {
            std::string id;
            std::optional<int64_t> tokens;  // stored by an earlier run
            std::string text;
        };
        std::vector<Answer> answered;
        Got g = forEachBlock(content, [&](od::object& o, const Block& b) {
            if (b.type != "tool_result" || !pending_.contains(std::string(b.toolUseID))) return Got::Ok;
            std::string id(b.toolUseID);
            Answer a{id, storedTokens(id), ""};
            // A logged result never changes, so a count stored by an earlier
            // run is taken as it is, without reading the text again.
            if (!a.tokens) {
                if (Got r = resultText(o, a.text); r != Got::Ok) return r;
            }
            answered.push_back(std::move(a));
            return Got::Ok;
        });
        if (g == Got::Broken) return g;
        if (g == Got::Shape) return Got::Ok;  // no blocks
        for (Answer& a : answered) {
            auto it = pending_.find(a.id);
            if (it == pending_.end()) continue;
            const int64_t count = a.tokens ? *a.tokens : static_cast<int64_t>(tokens::Count(a.text));
            out_.reads.push_back(Read{a.id, it->second.ts, std::move(it->second.path), count});
            pending_.erase(it);
        }
        return Got::Ok;
    }

    Got assistantLine(od::object& obj, Nanos ts) {
        od::object msg;
        bool hasMsg;
        if (message(obj, msg, hasMsg) != Got::Ok) return Got::Broken;
        std::string_view id, model;
        if (hasMsg && (json::text(msg, "id", id) != Got::Ok || json::text(msg, "model", model) != Got::Ok))
            return Got::Broken;
        if (model == "<synthetic>" || id.empty()) return Got::Ok;
        Counts c;
        if (readUsage(msg, c) != Got::Ok) return Got::Broken;

        std::vector<std::pair<std::string, std::string>> requested;  // tool-use id, path
        od::value content;
        bool present;
        if (json::field(msg, "content", content, present) != Got::Ok) return Got::Broken;
        if (present) {
            Got g = forEachBlock(content, [&](od::object& o, const Block& b) {
                if (b.type != "tool_use" || b.name != "Read") return Got::Ok;
                std::string_view path;
                if (Got r = readPath(o, path); r != Got::Ok) return r;
                if (!path.empty()) requested.emplace_back(b.id, path);
                return Got::Ok;
            });
            if (g == Got::Broken) return g;
            if (g == Got::Shape) requested.clear();  // no blocks
        }

        Usage u{std::string(id), std::string(model), ts, c.in, c.out, c.cacheRead, c.cacheWrite, path_};
        auto [it, fresh] = index_.try_emplace(u.MsgID, out_.usages.size());
        if (fresh) out_.usages.push_back(std::move(u));
        else out_.usages[it->second] = std::move(u);
        for (auto& [toolID, path] : requested) pending_[toolID] = Pending{ts, std::move(path)};
        return Got::Ok;
    }

    std::optional<int64_t> storedTokens(const std::string& id) const {
        if (!known_) return std::nullopt;
        auto it = known_->find(id);
        return it == known_->end() ? std::nullopt : std::optional<int64_t>(it->second);
    }

    // The line's message object; absent when the key is missing or null.
    static Got message(od::object& obj, od::object& msg, bool& present) {
        od::value v;
        if (Got g = json::field(obj, "message", v, present); g != Got::Ok || !present) return g;
        return json::fromError(v.get_object().get(msg));
    }

    const std::string& path_;
    const Window& w_;
    const KnownReads* known_;
    od::parser& parser_;
    FileScan out_;
    std::unordered_map<std::string, size_t> index_;
    std::unordered_map<std::string, Pending> pending_;
};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

kov::Result<Scan> ClaudeCode(const std::string& home, const Window& w, const KnownReads* known) {
    const std::string root = base::joinPath(home, ".claude/projects");
    DIR* d = ::opendir(root.c_str());
    if (!d) {
        if (errno == ENOENT) return Scan{};
        return base::osError("open", root, errno);
    }
    std::vector<std::string> projects;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") projects.emplace_back(name);
    }
    ::closedir(d);
    std::sort(projects.begin(), projects.end());

    // Folders of the repository, of its ancestors and of its subdirectories;
    // unrelated neighbours that share the prefix are dropped line by line by
    // the working-directory test.
    const std::string encoded = EncodeProject(w.Repo);
    std::vector<std::string> files;
    for (const std::string& name : projects) {
        if (!encoded.starts_with(name) && !name.starts_with(encoded)) continue;
        const std::string dir = base::joinPath(root, name);
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto found = findLogs(dir, w.From, [](std::string_view n) { return endsWith(n, ".jsonl"); });
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }

    std::vector<FileScan> perFile(files.size());
    forEachFile<od::parser>(
        files.size(), [] { return od::parser(kMaxLine + kLinePadding); },
        [&](od::parser& parser, size_t i) { perFile[i] = ClaudeFile(files[i], w, known, parser).scan(); });

    // One map of message ids across all files, in file order.
    Scan out;
    std::unordered_map<std::string, size_t> index;
    for (FileScan& f : perFile) {
        for (Usage& u : f.usages) {
            auto [it, fresh] = index.try_emplace(u.MsgID, out.Usages.size());
            if (fresh) out.Usages.push_back(std::move(u));
            else out.Usages[it->second] = std::move(u);
        }
        std::move(f.reads.begin(), f.reads.end(), std::back_inserter(out.Reads));
        out.Skipped += f.skipped;
    }
    return out;
}

}  // namespace kov::meter
