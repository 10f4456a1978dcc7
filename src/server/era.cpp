/*
 * Decides per request which protocol revision applies and wraps stateless results. eraOf treats
 * params as stateless only once _meta holds the protocol version key; a malformed _meta or an
 * unsupported version is then returned as the Era's error, which handleLine sends with the
 * request's id instead of dispatching it.
 */
#include "server/era.hpp"

namespace kov::server {

Era eraOf(const Json& params) {
    if (!params.is_object()) return {};
    auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return {};
    auto version = meta->find(kMetaProtocolVersion);
    if (version == meta->end()) return {};

    Era era{true, std::nullopt};
    auto invalid = [&](const std::string& what) {
        era.error = RpcError{kInvalidParams, "Invalid params: _meta " + what, nullptr};
        return era;
    };
    if (!version->is_string()) return invalid(std::string(kMetaProtocolVersion) + " must be a string");
    auto caps = meta->find(kMetaClientCapabilities);
    if (caps == meta->end() || !caps->is_object()) {
        return invalid(std::string(kMetaClientCapabilities) + " must be an object");
    }
    if (auto info = meta->find(kMetaClientInfo); info != meta->end() && !info->is_object()) {
        return invalid(std::string(kMetaClientInfo) + " must be an object");
    }
    // A well-formed _meta naming another version stays stateless, and its error's data lists the
    // supported and requested versions.
    if (*version != kStatelessVersion) {
        era.error = RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                             Json{{"supported", Json::array({kStatelessVersion})}, {"requested", *version}}};
    }
    return era;
}

Json statelessResult(Json body, const Implementation& impl) {
    Json result{{"resultType", "complete"}};
    for (auto& [key, value] : body.items()) result[key] = std::move(value);
    // Assigned after the body's keys, so any _meta in the body is replaced.
    result["_meta"] = Json{{kMetaServerInfo, Json{{"name", impl.name}, {"version", impl.version}}}};
    return result;
}

}  // namespace kov::server
