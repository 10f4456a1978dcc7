#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "base/yaml.hpp"

namespace kov::config {

namespace yaml = base::yaml;

namespace {

YAML::Emitter& number(YAML::Emitter& out, double v) { return out << base::formatNumber(v); }

void key(YAML::Emitter& out, const char* k) { out << YAML::Key << k << YAML::Value; }

void strings(YAML::Emitter& out, const std::vector<std::string>& list) {
    out << YAML::Flow << YAML::BeginSeq;
    for (const auto& s : list) out << YAML::DoubleQuoted << s;
    out << YAML::EndSeq;
}

}  // namespace

// Every key in the order of the Config record, empty ones included.
std::string Encode(const Config& c) {
    YAML::Emitter out;
    out << YAML::BeginMap;

    key(out, "consent");
    out << YAML::BeginMap;
    key(out, "gonka");
    out << c.consent.gonka;
    key(out, "repos");
    strings(out, c.consent.repos);
    out << YAML::EndMap;

    key(out, "user");
    out << YAML::DoubleQuoted << c.user;
    key(out, "phase");
    out << YAML::DoubleQuoted << c.phase;

    key(out, "checks");
    out << YAML::BeginMap;
    for (const auto& [name, check] : c.checks) {
        out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value << YAML::BeginMap;
        key(out, "argv");
        strings(out, check.argv);
        key(out, "timeout_s");
        out << check.timeout_s;
        out << YAML::EndMap;
    }
    out << YAML::EndMap;

    key(out, "providers");
    out << YAML::BeginSeq;
    for (const auto& p : c.providers) {
        out << YAML::BeginMap;
        key(out, "name");
        out << YAML::DoubleQuoted << p.name;
        key(out, "base_url");
        out << YAML::DoubleQuoted << p.base_url;
        key(out, "key_env");
        out << YAML::DoubleQuoted << p.key_env;
        key(out, "logprobs");
        out << p.logprobs;
        key(out, "concurrency");
        out << p.concurrency;
        key(out, "max_retries");
        out << p.max_retries;
        key(out, "timeout_s");
        out << p.timeout_s;
        key(out, "price_in_per_m");
        number(out, p.price_in_per_m);
        key(out, "price_out_per_m");
        number(out, p.price_out_per_m);
        out << YAML::EndMap;
    }
    out << YAML::EndSeq;

    key(out, "coder");
    out << YAML::BeginMap;
    key(out, "provider");
    out << YAML::DoubleQuoted << c.coder.provider;
    key(out, "model");
    out << YAML::DoubleQuoted << c.coder.model;
    key(out, "max_tokens");
    out << c.coder.max_tokens;
    key(out, "temperature");
    number(out, c.coder.temperature);
    out << YAML::EndMap;

    key(out, "gate");
    out << YAML::BeginMap;
    key(out, "provider");
    out << YAML::DoubleQuoted << c.gate.provider;
    key(out, "model");
    out << YAML::DoubleQuoted << c.gate.model;
    key(out, "request");
    out << YAML::BeginMap;
    key(out, "max_tokens");
    out << c.gate.request.max_tokens;
    key(out, "extra");
    yaml::emitJson(out, c.gate.request.extra.is_object() ? c.gate.request.extra : base::Json::object());
    out << YAML::EndMap;
    out << YAML::EndMap;

    key(out, "calib");
    out << YAML::BeginMap;
    key(out, "prior_n0");
    number(out, c.calib.prior_n0);
    key(out, "ville_guard");
    out << c.calib.ville_guard;
    out << YAML::EndMap;

    key(out, "combine");
    out << YAML::BeginMap;
    key(out, "default_rho");
    out << YAML::BeginMap;
    key(out, "model_model");
    number(out, c.combine.default_rho.model_model);
    key(out, "model_other");
    number(out, c.combine.default_rho.model_other);
    key(out, "other_other");
    number(out, c.combine.default_rho.other_other);
    out << YAML::EndMap;
    out << YAML::EndMap;

    key(out, "delegate");
    out << YAML::BeginMap;
    key(out, "max_attempts");
    out << c.delegate.max_attempts;
    key(out, "budget_usd");
    number(out, c.delegate.budget_usd);
    key(out, "wait_s");
    number(out, c.delegate.wait_s);
    key(out, "gonka_deadline_s");
    number(out, c.delegate.gonka_deadline_s);
    key(out, "gate_background_s");
    number(out, c.delegate.gate_background_s);
    key(out, "max_file_kb");
    out << c.delegate.max_file_kb;
    out << YAML::EndMap;

    key(out, "router");
    out << YAML::BeginMap;
    key(out, "loss_usd");
    number(out, c.router.loss_usd);
    key(out, "k_cost");
    number(out, c.router.k_cost);
    key(out, "class_priors");
    out << YAML::BeginMap;
    for (const auto& [name, v] : c.router.class_priors) {
        out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
        number(out, v);
    }
    out << YAML::EndMap;
    key(out, "class_prior_strength");
    number(out, c.router.class_prior_strength);
    key(out, "r_prior");
    out << YAML::Flow << YAML::BeginSeq;
    for (double v : c.router.r_prior) number(out, v);
    out << YAML::EndSeq;
    key(out, "dispute_band");
    number(out, c.router.dispute_band);
    key(out, "explore_share");
    number(out, c.router.explore_share);
    key(out, "explore_min_r");
    number(out, c.router.explore_min_r);
    key(out, "h_default_usd");
    number(out, c.router.h_default_usd);
    key(out, "cg_default_usd");
    number(out, c.router.cg_default_usd);
    out << YAML::EndMap;

    key(out, "sandbox");
    out << YAML::BeginMap;
    key(out, "mem_mb");
    out << c.sandbox.mem_mb;
    key(out, "allow_unsandboxed");
    out << c.sandbox.allow_unsandboxed;
    key(out, "link_dirs");
    strings(out, c.sandbox.link_dirs);
    key(out, "writable");
    strings(out, c.sandbox.writable);
    out << YAML::EndMap;

    key(out, "host_model");
    out << YAML::DoubleQuoted << c.host_model;

    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

Status Config::Save(const std::string& root) const {
    std::string text = Encode(*this);
    const std::string dir = base::joinPath(root, ".kov");
    // A committed link must not turn the write into one outside the repository.
    TRY(base::refuseLink(dir));
    TRY(base::makeIgnoredDir(dir));
    TRY(base::refuseLink(Path(root)));
    return base::writeFile(Path(root), text);
}

}  // namespace kov::config
