// The JSON form of a compressed result, for logs, tools and the journal.
#pragma once

#include "base/json.hpp"
#include "compress/compress.hpp"

namespace kov::compress {

// test, file, line, msg: each left out when empty or 0; the stack is never
// written.
base::Json toJson(const Failure& failure);
// runner, summary, failures, warnings, build_failed, parsed, grouped, tail.
base::Json toJson(const Result& result);

}  // namespace kov::compress
