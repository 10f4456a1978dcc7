// Every key of .kov/agent.yaml once, in the order Save writes them. Decoding,
// encoding and the approval digest all walk these lists, so a new key is one
// line here.
#pragma once

#include <concepts>
#include <type_traits>

#include "config/config.hpp"

namespace kov::config {

// The mark of a setting that the repository's file names but only the user
// can decide: it sends code or keys somewhere, or it weakens the sandbox. Such
// a setting takes effect only once the user approved its content on this
// machine (approval.hpp); a new one joins by carrying the mark.
struct NeedsApproval {};
inline constexpr NeedsApproval kNeedsApproval{};

// S is T, const or not: one list serves reading and writing.
template <class S, class T>
concept Of = std::same_as<std::remove_const_t<S>, T>;

template <Of<Check> S, class F>
void fields(S& s, F&& field) {
    field("argv", s.argv);
    field("timeout_s", s.timeout_s);
}

template <Of<Provider> S, class F>
void fields(S& s, F&& field) {
    field("name", s.name);
    field("base_url", s.base_url, kNeedsApproval);
    field("key_env", s.key_env, kNeedsApproval);
    field("logprobs", s.logprobs);
    field("concurrency", s.concurrency);
    field("max_retries", s.max_retries);
    field("timeout_s", s.timeout_s);
    field("price_in_per_m", s.price_in_per_m);
    field("price_out_per_m", s.price_out_per_m);
}

template <Of<Consent> S, class F>
void fields(S& s, F&& field) {
    field("gonka", s.gonka, kNeedsApproval);
    field("repos", s.repos, kNeedsApproval);
}

template <Of<Coder> S, class F>
void fields(S& s, F&& field) {
    field("provider", s.provider, kNeedsApproval);
    field("model", s.model);
    field("max_tokens", s.max_tokens);
    field("temperature", s.temperature);
}

template <Of<GateRequest> S, class F>
void fields(S& s, F&& field) {
    field("max_tokens", s.max_tokens);
    field("extra", s.extra);
}

template <Of<Gate> S, class F>
void fields(S& s, F&& field) {
    field("provider", s.provider, kNeedsApproval);
    field("model", s.model);
    field("request", s.request);
}

template <Of<Calib> S, class F>
void fields(S& s, F&& field) {
    field("prior_n0", s.prior_n0);
    field("ville_guard", s.ville_guard);
}

template <Of<DefaultRho> S, class F>
void fields(S& s, F&& field) {
    field("model_model", s.model_model);
    field("model_other", s.model_other);
    field("other_other", s.other_other);
}

template <Of<Combine> S, class F>
void fields(S& s, F&& field) {
    field("default_rho", s.default_rho);
}

template <Of<Delegate> S, class F>
void fields(S& s, F&& field) {
    field("max_attempts", s.max_attempts);
    field("budget_usd", s.budget_usd);
    field("wait_s", s.wait_s);
    field("gonka_deadline_s", s.gonka_deadline_s);
    field("gate_background_s", s.gate_background_s);
    field("max_file_kb", s.max_file_kb);
}

template <Of<Router> S, class F>
void fields(S& s, F&& field) {
    field("loss_usd", s.loss_usd);
    field("k_cost", s.k_cost);
    field("class_priors", s.class_priors);
    field("class_prior_strength", s.class_prior_strength);
    field("r_prior", s.r_prior);
    field("dispute_band", s.dispute_band);
    field("explore_share", s.explore_share);
    field("explore_min_r", s.explore_min_r);
    field("h_default_usd", s.h_default_usd);
    field("cg_default_usd", s.cg_default_usd);
}

template <Of<Sandbox> S, class F>
void fields(S& s, F&& field) {
    field("mem_mb", s.mem_mb);
    field("allow_unsandboxed", s.allow_unsandboxed, kNeedsApproval);
    field("link_dirs", s.link_dirs, kNeedsApproval);
    field("writable", s.writable, kNeedsApproval);
    field("pass_env", s.pass_env, kNeedsApproval);
}

template <Of<Config> S, class F>
void fields(S& s, F&& field) {
    field("consent", s.consent);
    field("user", s.user);
    field("phase", s.phase);
    field("checks", s.checks);
    field("providers", s.providers);
    field("coder", s.coder);
    field("gate", s.gate);
    field("calib", s.calib);
    field("combine", s.combine);
    field("delegate", s.delegate);
    field("router", s.router);
    field("sandbox", s.sandbox);
    field("host_model", s.host_model);
}

// A section: a record with a key list, written as a YAML mapping.
template <class T>
concept Section = requires(T& t) { fields(t, [](const char*, auto&, auto...) {}); };

// Whether a field's marks (the arguments after its value) include kNeedsApproval.
template <class... Marks>
inline constexpr bool needsApproval = (std::is_same_v<Marks, NeedsApproval> || ...);

}  // namespace kov::config
