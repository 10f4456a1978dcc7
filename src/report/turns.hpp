// Measures of the host's own behaviour read from the metered host usage.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "journal/journal.hpp"

namespace kov::report {

// Host messages of the task stamped after the moment; unknown when the task
// has no host usage at all or the query fails.
std::optional<int64_t> TurnsAfter(const Context& ctx, journal::DB& db, const std::string& taskID, int64_t moment);

// The mean of TurnsAfter over every delegation call of a finished task;
// known from 5 known answers on.
std::optional<double> AvgTurnsAfterDelegate(const Context& ctx, journal::DB& db);

struct PerLine {
    std::optional<double> value;  // host output tokens per changed line, when known
    Status err;                   // the error of the last query run
};
// Host output per changed line of finished, non-excluded tasks without a
// delegated change: for the type, else over all types.
PerLine OutputPerLine(const Context& ctx, journal::DB& db, const std::string& type);

}  // namespace kov::report
