// Replays a scenario's requests through the program's own decisions: the
// router on a real journal, the coder attempts and their verdicts, the
// calibrated belief at 0.8, and the journal rows the engine writes. Only the
// model, the check and the transistor are drawn from the scenario.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "simulate/scenario.hpp"

namespace kov::simulate {

struct Options {
    uint64_t seed = 1;
    int64_t requests = 0;
    std::string journal;          // the journal file to write; it may hold earlier rows
    std::ostream* lines = nullptr;  // one JSON line per request, when set
    // Statistics by SQL over every row instead of the ledger: the same
    // figures, slower; to compare the two.
    bool plainStatistics = false;
    // Told how many requests are done, now and then; may be empty.
    std::function<void(int64_t done, int64_t total)> progress;
};

struct Summary {
    int64_t requests = 0;
    int64_t delegated = 0;
    int64_t applied = 0;
    int64_t wrongApplied = 0;
    int64_t escalated = 0;
    int64_t explored = 0;
    double netSavingUSD = 0;   // against never delegating: the sum of cx - cost
    double method1NetUSD = 0;  // the report's method 1 over the simulated journal
    std::optional<double> ece;  // of the belief over applied changes, ten bins
    double seconds = 0;

    base::Json toJson() const;
    // Aligned "name value" lines.
    std::string text() const;
};

Result<Summary> Run(const Context& ctx, const Scenario& scenario, const Options& options);

// The expected calibration error of (belief, outcome) pairs over ten equal
// bins of the belief; none without pairs.
std::optional<double> ExpectedCalibrationError(const std::vector<std::pair<double, bool>>& pairs);

}  // namespace kov::simulate
