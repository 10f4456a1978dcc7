// The calibrated belief that a change is right: the check's outcome and, when
// there is one, the transistor's answer, over the journal's past outcomes for
// that check. The engine and the simulator form every belief here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "calib/cache.hpp"
#include "calib/pair.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"

namespace kov::engine {

class Beliefs {
public:
    Beliefs() = default;
    explicit Beliefs(std::map<std::string, calib::Prior> priors) : Priors(std::move(priors)) {}

    // The pair of the check ("exec:" + check, "/tests" for tests changes)
    // replayed over its counted history, oldest first.
    Result<calib::Pair> Pair(const Context& ctx, journal::DB& db, const config::Config& cfg,
                             const std::string& check, const std::string& type);
    // The belief of a candidate whose check passed or failed, with the
    // transistor's raw answer when it gave one.
    Result<calib::Belief> Of(const Context& ctx, journal::DB& db, const config::Config& cfg,
                             const std::string& check, const std::string& type, bool passed,
                             std::optional<double> answer, const std::vector<std::string>& skipped);

    std::map<std::string, calib::Prior> Priors;

private:
    calib::PairCache pairs_;  // replays only the outcomes a history gained
};

}  // namespace kov::engine
