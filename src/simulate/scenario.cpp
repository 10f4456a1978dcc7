/*
 * Turns scenario YAML into a validated Scenario holding the top-level keys, request count, seed,
 * interval range, settings, host prices, classes and timed events. Each helper decodes one shape
 * of key and returns an error that names the dotted key path, and unknown keys are rejected at
 * every level. Classes must have unique names and a positive total share. Events are sorted by
 * request index, and each one overlays the figures its class held before it, so Scenario::at can
 * walk them in order. LoadScenario reads a file and puts its path in front of any error.
 */
#include "simulate/scenario.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "config/yaml.hpp"

namespace kov::simulate {

namespace yaml = config::yaml;

namespace {

// Upper bound for the top-level `requests` key; the lower bound is 1.
constexpr int64_t kMostRequests = 10'000'000;

// Every validation error reads "scenario: <key>: <why>".
Error invalid(const std::string& key, const std::string& why) { return errorf("scenario: {}: {}", key, why); }

// Every key of the mapping is one of `known`.
Status onlyKeys(const YAML::Node& node, const std::string& at, std::initializer_list<std::string_view> known) {
    // An absent node passes. An empty `at` means the top-level document, and in that case errors
    // name the bare key.
    if (!yaml::given(node)) return {};
    if (!node.IsMap()) return invalid(at.empty() ? "the document" : at, "want a mapping");
    for (const auto& kv : node) {
        const std::string name = kv.first.Scalar();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return errorf("scenario: {} is not a scenario key", at.empty() ? name : at + "." + name);
        }
    }
    return {};
}

// Builds the dotted key path: join("classes[0]", "lines") gives "classes[0].lines", and an empty
// `at` gives "lines".
std::string join(const std::string& at, const std::string& key) { return at.empty() ? key : at + "." + key; }

// Rejects NaN and infinities after decoding, so every numeric key below is finite.
Status number(const YAML::Node& node, const std::string& key, double& out) {
    TRY(yaml::decode(node, key, out));
    if (!std::isfinite(out)) return invalid(key, "want a finite number");
    return {};
}

// Both ends are inclusive, so 0 and 1 are accepted.
Status probability(const YAML::Node& node, const std::string& key, double& out) {
    TRY(number(node, key, out));
    if (out < 0 || out > 1) return invalid(key, fmt::format("{} is not a probability between 0 and 1", out));
    return {};
}

Status nonNegative(const YAML::Node& node, const std::string& key, double& out) {
    TRY(number(node, key, out));
    if (out < 0) return invalid(key, fmt::format("{} is negative", out));
    return {};
}

// A number, or a list of two: the low and high end of a range.
Status range(const YAML::Node& node, const std::string& key, double& lo, double& hi) {
    // An absent key leaves lo and hi as the caller set them, which is how a class default or an
    // earlier event's range survives.
    if (!yaml::given(node)) return {};
    // [2, 5] gives lo 2 and hi 5, while [5, 2] is rejected.
    if (node.IsSequence()) {
        if (node.size() != 2) return invalid(key, "want a number or a list [low, high]");
        TRY(number(node[0], key + "[0]", lo));
        TRY(number(node[1], key + "[1]", hi));
        if (lo > hi) return invalid(key, "the low end is above the high end");
        return {};
    }
    // A single number 3 gives lo = hi = 3.
    TRY(number(node, key, lo));
    hi = lo;
    return {};
}

// Expects [mean, deviation]. A deviation of 0 is allowed.
Status normal(const YAML::Node& node, const std::string& key, Normal& out) {
    if (!yaml::given(node)) return {};
    if (!node.IsSequence() || node.size() != 2) return invalid(key, "want a list [mean, deviation]");
    TRY(number(node[0], key + "[0]", out.mean));
    TRY(number(node[1], key + "[1]", out.sd));
    if (out.sd < 0) return invalid(key, "the deviation is negative");
    return {};
}

// Only the subkeys `right` and `wrong` are accepted, and either one may be left out.
Status answers(const YAML::Node& node, const std::string& key, Answers& out) {
    TRY(onlyKeys(node, key, {"right", "wrong"}));
    if (!yaml::given(node)) return {};
    TRY(normal(node["right"], key + ".right", out.right));
    return normal(node["wrong"], key + ".wrong", out.wrong);
}

// The figure keys of a class or an event, over what f holds.
Status figures(const YAML::Node& node, const std::string& at, Figures& f) {
    // Overlays each figure key that is given onto f. Keys that are absent keep f's values, so an
    // event only changes what it names.
    TRY(nonNegative(node["share"], join(at, "share"), f.share));
    double lo = static_cast<double>(f.linesLo), hi = static_cast<double>(f.linesHi);
    TRY(range(node["lines"], join(at, "lines"), lo, hi));
    // Checked after range(), so a range inherited from f is checked too. For example [0.5, 3]
    // fails because 0.5 is not whole, and 0 fails the lower bound.
    if (lo < 1 || lo != std::floor(lo) || hi != std::floor(hi) || hi > 1e6) {
        return invalid(join(at, "lines"), "want whole numbers of lines from 1 to 1000000");
    }
    f.linesLo = static_cast<int64_t>(lo);
    f.linesHi = static_cast<int64_t>(hi);
    TRY(probability(node["right"], join(at, "right"), f.right));
    TRY(probability(node["catch"], join(at, "catch"), f.caught));
    TRY(answers(node["gate"], join(at, "gate"), f.gate));
    TRY(answers(node["route"], join(at, "route"), f.route));
    TRY(nonNegative(node["fee_usd"], join(at, "fee_usd"), f.feeUSD));
    TRY(nonNegative(node["gate_fee_usd"], join(at, "gate_fee_usd"), f.gateFeeUSD));
    return probability(node["undo"], join(at, "undo"), f.undo);
}

// Keys shared by classes and events. parseClass and parseEvent each accept these plus their own
// keys.
constexpr std::array<std::string_view, 9> kFigureKeys = {"share", "lines",   "right",        "catch", "gate",
                                                        "route", "fee_usd", "gate_fee_usd", "undo"};

// An empty string is rejected as if the key were missing.
Status requireText(const YAML::Node& node, const std::string& key, std::string& out) {
    TRY(yaml::decode(node, key, out));
    if (out.empty()) return invalid(key, "is required");
    return {};
}

// `name` defaults to "type/check", so type "fix" and check "lint" give "fix/lint". The default
// task is built after `name` is decoded, so a given name shows up in it.
Status parseClass(const YAML::Node& node, const std::string& at, Class& c) {
    if (!node.IsMap()) return invalid(at, "want a mapping");
    for (const auto& kv : node) {
        const std::string name = kv.first.Scalar();
        const bool known = name == "name" || name == "type" || name == "check" || name == "task" ||
                           std::find(kFigureKeys.begin(), kFigureKeys.end(), name) != kFigureKeys.end();
        if (!known) return errorf("scenario: {}.{} is not a scenario key", at, name);
    }
    TRY(requireText(node["type"], at + ".type", c.type));
    TRY(requireText(node["check"], at + ".check", c.check));
    c.name = c.type + "/" + c.check;
    TRY(yaml::decode(node["name"], at + ".name", c.name));
    c.task = "Simulated " + c.type + " change (" + c.name + "): make the `" + c.check + "` check pass.";
    TRY(yaml::decode(node["task"], at + ".task", c.task));
    return figures(node, at, c.figures);
}

// Only resolves `at` and the class. The event's figures are parsed later in ParseScenario, once
// events are sorted and the class's current figures are known.
Status parseEvent(const YAML::Node& node, const std::string& at, const std::vector<Class>& classes, Event& e) {
    if (!node.IsMap()) return invalid(at, "want a mapping");
    for (const auto& kv : node) {
        const std::string name = kv.first.Scalar();
        const bool known = name == "at" || name == "class" ||
                           std::find(kFigureKeys.begin(), kFigureKeys.end(), name) != kFigureKeys.end();
        if (!known) return errorf("scenario: {}.{} is not a scenario key", at, name);
    }
    if (!yaml::given(node["at"])) return invalid(at + ".at", "is required");
    TRY(yaml::decode(node["at"], at + ".at", e.at));
    if (e.at < 0) return invalid(at + ".at", "is negative");
    std::string name;
    TRY(requireText(node["class"], at + ".class", name));
    // Looks the class up by its final name, including a defaulted "type/check" one, among the
    // classes already parsed.
    const auto it = std::find_if(classes.begin(), classes.end(), [&](const Class& c) { return c.name == name; });
    if (it == classes.end()) return invalid(at + ".class", "no class is named " + base::writeJson(base::Json(name)));
    e.cls = static_cast<size_t>(it - classes.begin());
    return {};
}

}  // namespace

// Relies on events being sorted by `at`, as ParseScenario leaves them. The last event for the
// class with at <= i wins: with events at 100 and 500, request 300 gets the first event's figures
// and request 500 gets the second's.
const Figures& Scenario::at(size_t cls, int64_t i) const {
    const Figures* f = &classes[cls].figures;
    for (const Event& e : events) {
        if (e.at > i) break;
        if (e.cls == cls) f = &e.figures;
    }
    return *f;
}

// YAML exceptions thrown anywhere below are caught at the end and reported with a line number.
Result<Scenario> ParseScenario(const std::string& text) {
    Scenario s;
    try {
        auto parsed = yaml::parse(text);
        if (!parsed) return base::wrap("scenario: ", std::move(parsed).error());
        const YAML::Node doc = std::move(*parsed);
        if (!yaml::given(doc)) return invalid("the document", "is empty");
        TRY(onlyKeys(doc, "", {"requests", "seed", "interval_s", "host", "settings", "classes", "events"}));

        TRY(yaml::decode(doc["requests"], "requests", s.requests));
        if (s.requests < 1 || s.requests > kMostRequests) {
            return invalid("requests", fmt::format("want 1 to {}", kMostRequests));
        }
        // The seed is stored unsigned, so a negative value is rejected rather than wrapped.
        int64_t seed = 1;
        TRY(yaml::decode(doc["seed"], "seed", seed));
        if (seed < 0) return invalid("seed", "is negative");
        s.seed = static_cast<uint64_t>(seed);
        TRY(range(doc["interval_s"], "interval_s", s.intervalLo, s.intervalHi));
        // Keeps each simulated gap at a millisecond or more once it is rounded to milliseconds.
        if (s.intervalLo < 0.001) return invalid("interval_s", "want at least 0.001 seconds");

        // Settings must be decoded before host prices, because the price table lookup uses the
        // host model.
        if (yaml::given(doc["settings"])) {
            if (!doc["settings"].IsMap()) return invalid("settings", "want a mapping of .kov/agent.yaml settings");
            auto settings = config::DecodeSettings(doc["settings"]);
            if (!settings) return base::wrap("scenario: settings: ", std::move(settings).error());
            s.settings = std::move(*settings);
        } else {
            s.settings = config::Default();
        }

        // Host prices start from the built-in table's entry for the host model, and each host key
        // that is given replaces one price.
        const auto table = TRY(prices::Parse(prices::kTemplate));
        s.host = table.For(s.settings.host_model);
        const YAML::Node host = doc["host"];
        TRY(onlyKeys(host, "host", {"in", "out", "cache_read", "cache_write"}));
        if (yaml::given(host)) {
            TRY(nonNegative(host["in"], "host.in", s.host.in));
            TRY(nonNegative(host["out"], "host.out", s.host.out));
            TRY(nonNegative(host["cache_read"], "host.cache_read", s.host.cache_read));
            TRY(nonNegative(host["cache_write"], "host.cache_write", s.host.cache_write));
        }

        const YAML::Node classes = doc["classes"];
        if (!yaml::given(classes) || !classes.IsSequence() || classes.size() == 0) {
            return invalid("classes", "want a list of at least one class");
        }
        std::set<std::string> names;
        double shares = 0;
        for (size_t i = 0; i < classes.size(); ++i) {
            Class c;
            TRY(parseClass(classes[i], fmt::format("classes[{}]", i), c));
            // Duplicate names are caught here, including defaulted ones: two classes with the same
            // type and check and no `name` collide.
            if (!names.insert(c.name).second) {
                return invalid(fmt::format("classes[{}].name", i), "two classes are named " + c.name);
            }
            shares += c.figures.share;
            s.classes.push_back(std::move(c));
        }
        // Shares are finite and non-negative, so this fails only when every share is 0.
        if (!(shares > 0)) return invalid("classes", "the shares add up to 0");

        const YAML::Node events = doc["events"];
        if (yaml::given(events)) {
            if (!events.IsSequence()) return invalid("events", "want a list");
            for (size_t i = 0; i < events.size(); ++i) {
                const std::string at = fmt::format("events[{}]", i);
                Event e;
                TRY(parseEvent(events[i], at, s.classes, e));
                s.events.push_back(std::move(e));
            }
            // Each event starts from the figures its class has when it
            // comes into force, so events on one class add up.
            std::vector<size_t> order(s.events.size());
            // stable_sort keeps events with the same `at` in file order, so the later one overlays
            // the earlier one.
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return s.events[a].at < s.events[b].at; });
            std::vector<Event> sorted;
            std::vector<Figures> current;
            for (const Class& c : s.classes) current.push_back(c.figures);
            for (size_t k : order) {
                Event e = s.events[k];
                // Starts from the class's figures as the earlier events left them, then parses
                // this event's keys over them. The error path uses the event's original index k.
                e.figures = current[e.cls];
                TRY(figures(events[k], fmt::format("events[{}]", k), e.figures));
                // Saving the result lets the next event on this class build on it.
                current[e.cls] = e.figures;
                double total = 0;
                for (const Figures& f : current) total += f.share;
                // Every event must leave at least one class with a positive share.
                if (!(total > 0)) return invalid(fmt::format("events[{}].share", k), "leaves every share at 0");
                sorted.push_back(std::move(e));
            }
            // Replaces the file order with the sorted order that Scenario::at needs.
            s.events = std::move(sorted);
        }
    } catch (const YAML::Exception& e) {
        // The YAML mark counts lines from 0, so 1 is added for the message.
        return errorf("scenario: yaml: line {}: {}", e.mark.line + 1, e.msg);
    }
    return s;
}

// Read errors pass through unchanged, and parse errors get the path in front.
Result<Scenario> LoadScenario(const std::string& path) {
    auto text = base::readFile(path);
    if (!text) return std::move(text).error();
    auto s = ParseScenario(*text);
    if (!s) return base::wrap(path + ": ", std::move(s).error());
    return s;
}

}  // namespace kov::simulate
