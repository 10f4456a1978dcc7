// The calibrated belief that a change is right: the check's outcome and, when
// there is one, the transistor's answer, over the journal's past outcomes for
// that check. The engine and the simulator form every belief here.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "calib/cache.hpp"
#include "calib/pair.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "router/ledger.hpp"

namespace kov::engine {

class Beliefs {
public:
    Beliefs() = default;
    explicit Beliefs(std::map<std::string, calib::Prior> priors, std::shared_ptr<router::Ledger> ledger = nullptr)
        : Priors(std::move(priors)), Ledger(std::move(ledger)) {}

    // The belief of a candidate whose check passed or failed, with the
    // transistor's raw answer when it gave one. The pair ("exec:" + check,
    // "/tests" for tests changes) is replayed over the check's counted
    // history, oldest first.
    Result<calib::Belief> Of(const Context& ctx, journal::DB& db, const config::Config& cfg,
                             const std::string& check, const std::string& type, bool passed,
                             std::optional<double> answer, const std::vector<std::string>& skipped);

    std::map<std::string, calib::Prior> Priors;
    // The history from memory when present; from SQL over every row otherwise.
    std::shared_ptr<router::Ledger> Ledger;

private:
    calib::PairCache pairs_;  // replays only the outcomes a history gained
};

}  // namespace kov::engine
