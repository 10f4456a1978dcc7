// Readable failures in test messages.
#pragma once

#include <ostream>

#include "compress/compress.hpp"

namespace kov::compress {

// googletest finds this overload by argument-dependent lookup, so it has to stay in Failure's
// namespace; each stack entry gets its own quoted field.
inline void PrintTo(const Failure& f, std::ostream* os) {
    *os << "{test=\"" << f.Test << "\" file=\"" << f.File << "\" line=" << f.Line << " msg=\"" << f.Msg << "\"";
    for (const auto& s : f.Stack) *os << " stack=\"" << s << "\"";
    *os << "}";
}

}  // namespace kov::compress
