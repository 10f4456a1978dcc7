// A simulated world: the requests a host makes and how the model, the check
// and the transistor behave on them. It describes the world, not the
// program: the program's settings are the repository's own, overridden where
// the scenario says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "prices/prices.hpp"

namespace kov::simulate {

// A raw log-odds value drawn from a normal distribution.
struct Normal {
    double mean = 0;
    double sd = 0;
};

// The transistor's answers for right and for wrong attempts.
struct Answers {
    Normal right;
    Normal wrong;
};

// What a class of requests is like; events change these from a request on.
struct Figures {
    double share = 1;          // relative weight among the classes
    int64_t linesLo = 20;      // estimated changed lines, uniform between lo and hi
    int64_t linesHi = 20;
    double right = 0.5;        // chance that one model attempt is right
    double caught = 0.9;       // chance that the check catches a wrong attempt
    Answers gate{{1.5, 1}, {-1, 1}};   // the readiness question on a candidate
    Answers route{{0.5, 1}, {-0.5, 1}};  // the routing question, by the first attempt's truth
    double feeUSD = 0.0005;    // model fee of one attempt
    double gateFeeUSD = 0;     // model fee of one transistor question
    double undo = 0;           // chance that the user undoes a right change anyway
};

struct Class {
    std::string name;
    std::string type;
    std::string check;
    std::string task;  // the task text the host sends
    Figures figures;
};

// From request `at` on, the class's figures are replaced by those the event
// names.
struct Event {
    int64_t at = 0;
    size_t cls = 0;
    Figures figures;  // the class's figures with the event's keys applied
};

struct Scenario {
    std::vector<Class> classes;
    std::vector<Event> events;  // by request, then by their order in the file
    int64_t requests = 1000;
    uint64_t seed = 1;
    double intervalLo = 600, intervalHi = 600;  // simulated seconds between requests
    config::Config settings;
    prices::Rate host;  // the host model's prices

    // The class's figures at request i, events applied.
    const Figures& at(size_t cls, int64_t i) const;
};

// The scenario in YAML; an invalid one is an error naming the key.
Result<Scenario> ParseScenario(const std::string& text);
// The scenario file (at most 1 MiB).
Result<Scenario> LoadScenario(const std::string& path);

}  // namespace kov::simulate
