// The journal rows of a delegation. The engine writes them as a request
// moves along; the simulator writes the same rows through the same
// functions, so what the router, the calibration and the report learn from a
// simulated journal is what they would learn from a real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "journal/journal.hpp"

namespace kov::engine {

// A journal write whose failure must not fail the call it records: the
// error goes to standard error, where the host keeps the server's log.
void TryWrite(const Context& ctx, journal::DB& db, std::string_view sql, const std::vector<journal::Arg>& args);

// The "pending" change row of an accepted request.
Status InsertChange(const Context& ctx, journal::DB& db, const std::string& repo, const delegation& d);
// Every field of the route but its reason.
void RecordRoute(const Context& ctx, journal::DB& db, const delegation& d, const Route& route);
// What the coder attempts left: their count and spend, the last diff's
// path, size and tokens, and the verdict.
void SaveAttemptFields(const Context& ctx, journal::DB& db, const std::string& id, const attemptState& st,
                       const std::string& diffPath);
void RecordModelFailed(const Context& ctx, journal::DB& db, const std::string& id);
// The belief of a candidate the check rejected.
void RecordFailedBelief(const Context& ctx, journal::DB& db, const std::string& id, int32_t milli);
// The spend once the gate was asked about a candidate the check passed.
void RecordGateSpend(const Context& ctx, journal::DB& db, const std::string& id, double usd);
// The gate's answer and the belief formed with it.
void RecordGateBelief(const Context& ctx, journal::DB& db, const std::string& id, double raw, int32_t milli);
void RecordApplied(const Context& ctx, journal::DB& db, const std::string& id, const std::string& snapshotDir,
                   const std::string& decidedBy, const std::string& head);
// The final reply of a change.
void Finish(const Context& ctx, journal::DB& db, const std::string& id, const DelegateReply& reply);
void RecordToolCall(const Context& ctx, journal::DB& db, const std::string& ref, const std::string& tool,
                    int64_t callTokens, int64_t resultTokens);
// An applied change reverted: judged wrong from then on.
Status RecordUndo(const Context& ctx, journal::DB& db, const std::string& id);

// The escalation reason of a candidate the check rejected: the verdict's,
// with the attempt count when there were several.
std::string VerdictReason(const attemptState& st);
// The escalation reason of a candidate the check passed whose belief fell short.
std::string BelowThresholdReason(double p);

}  // namespace kov::engine
