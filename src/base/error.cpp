/*
 * Builds composite errors whose text repeats the causes' text while keeping each cause as a shared
 * pointer, which is() walks depth first.
 */
#include "base/error.hpp"

namespace kov::base {

Error Error::wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.message());
    e.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
    return e;
}

Error Error::join(Error first, Error second) {
    Error e(first.message() + "\n" + second.message());
    e.causes_.push_back(std::make_shared<const Error>(std::move(first)));
    e.causes_.push_back(std::make_shared<const Error>(std::move(second)));
    return e;
}

bool is(const Error& err, const ErrorKind& kind) {
    // Kinds compare by address, so two ErrorKinds with equal names stay distinct.
    if (err.kind() == &kind) return true;
    for (const auto& c : err.causes()) {
        if (is(*c, kind)) return true;
    }
    return false;
}

}  // namespace kov::base
