// Repository set-up: the base files, consent, the host's MCP configuration,
// the instruction block, and the delegation hint that the report refreshes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/cli.hpp"
#include "cli/json_text.hpp"
#include "config/approval.hpp"
#include "config/config.hpp"

namespace kov::report {
struct Report;
}

namespace kov::cli {

Status initRepo(const Values& values, const Flags& flags, const Args& args, Env& env);

// The checks that the repository's marker files suggest and whose programs
// run here, and the others with the reason each was left out
// ("test (pnpm test): pnpm is not on PATH (pnpm-lock.yaml names it)").
struct Detected {
    std::map<std::string, config::Check> checks;
    std::vector<std::string> leftOut;
};
Detected DetectChecks(const std::string& root, const config::Config& cfg);
// .kov/agent.yaml, the price template (never over an existing table) and
// the .gitignore entry.
Status writeBase(const std::string& root, const config::Config& cfg);

struct ProviderChoice {
    std::string name;
    std::string explanation;
};
ProviderChoice chooseProvider(const config::Config& cfg, const Env& env);

// The key variables of the coder's and the gate's providers, in that order.
std::vector<std::string> keyEnvs(const config::Config& cfg);

// What init proposes to write into the host's configuration.
struct ClientConfig {
    std::string path;                // the file
    std::string shown;               // the entry as the user sees it
    std::function<Status()> merge;   // writes it
    std::function<Status()> check;   // whether merge could, writing nothing
};
ClientConfig clientConfig(const std::string& client, const std::string& root, const std::vector<std::string>& keys,
                          const Env& env);

// Codex's configuration file: $CODEX_HOME/config.toml, else
// ~/.codex/config.toml; "" without a home.
std::string codexConfigPath(const Env& env);

// OpenClaw's configuration file, where it keeps its MCP servers
// (mcp.servers): the file OPENCLAW_CONFIG_PATH names, else openclaw.json in
// its state directory: OPENCLAW_STATE_DIR, ~/.openclaw-NAME for the profile
// OPENCLAW_PROFILE names (what `openclaw --profile NAME` sets), else
// ~/.openclaw; the home is OPENCLAW_HOME when that is set. "" without a home.
std::string openclawConfigPath(const Env& env);

// Where kov's entry sits in OpenClaw's configuration.
inline const std::vector<std::string> kOpenclawEntry = {"mcp", "servers", "kov"};

// The argument to give serve in a Codex entry: Codex keeps one entry for all
// of the user's repositories and starts it in the session's directory, so
// the entry names no repository and a directory that was never set up gets
// an error telling to run init there instead of files.
inline constexpr const char* kRequireInitFlag = "--require-init";

// The modes of a file, and of its directory, that a write creates.
struct FileModes {
    unsigned file = 0644;
    unsigned dir = 0755;
};

// Puts value at the key path of the JSON document in the file, creating the
// file and any missing objects. Everything else in the file stays byte for
// byte; a file that is not a JSON object of the dialect is an error and is
// left as it is.
Status mergeJSON(const std::string& path, const std::vector<std::string>& keys, const base::Json& value,
                 Dialect dialect = Dialect::Json, FileModes modes = {});
// Whether mergeJSON could edit the file (a missing file can be); the error
// names what is wrong.
Status checkJSONFile(const std::string& path, Dialect dialect = Dialect::Json);
// The value at the key path of the file's document; nothing when the file or
// the value is missing.
Result<std::optional<base::Json>> readJSONAt(const std::string& path, const std::vector<std::string>& keys,
                                             Dialect dialect);
// Whether addToJSONList could edit the file.
Status checkJSONList(const std::string& path, const std::vector<std::string>& keys);
// Adds the values that the list at the key path lacks, at its end, creating
// the list (and the file) where missing; the rest stays byte for byte.
Status addToJSONList(const std::string& path, const std::vector<std::string>& keys,
                     const std::vector<std::string>& values);
// A TOML basic string: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string tomlString(std::string_view s);

// Replaces the table (and its sub-tables) in the TOML file by text, at the
// end of the file; a definition without a header of its own (an inline
// table, dotted keys) goes too. A file that is not valid TOML, or that would
// not be after the change, is an error and is left as it is.
Status upsertTOMLTable(const std::string& path, const std::string& table, const std::string& text);
// What upsertTOMLTable would write, writing nothing.
Result<std::string> withTOMLTable(const std::string& path, const std::string& table, const std::string& text);

inline constexpr const char* kBlockBegin = "<!-- kov-mcp:begin -->";
inline constexpr const char* kBlockEnd = "<!-- kov-mcp:end -->";
inline constexpr const char* kHintPrefix = "Worth delegating here: ";
// The marked block with body, in place of an earlier one or appended.
Status UpsertBlock(const std::string& path, const std::string& body);
// The block body init writes.
std::string instructionBody();

// The path a write into the repository goes to: links are followed only
// while they stay inside the repository.
Result<std::string> insideRepo(const std::string& root, const std::string& rel);

// The largest host configuration or instruction file init reads.
inline constexpr size_t kMaxHostFileBytes = 16u << 20;
// The regular file's text (a link is followed); "" when it does not exist.
Result<std::string> readOrEmpty(const std::string& path);
// Writes text to a new file beside path and renames it over, so that a
// failure midway leaves the old file whole. A link stays a link (its target
// is replaced) and the file keeps its permissions; a new one gets modes
// (and so does its directory when the write creates it).
Status replaceFile(const std::string& path, const std::string& text, FileModes modes = {});

// The coder's provider as the consent text names it: its title and where
// its requests go.
std::string displayName(const config::Config& cfg);
// The settings this machine trusts for the repository, as init shows them
// before it asks for consent; dir is where approvals are kept.
std::string trustLines(const config::Config& cfg, const std::string& dir);
// Records the approval of cfg's marked settings when the user gave consent
// now or init created the file; otherwise asks at the terminal (never
// answered by --yes) and says what stays unapproved. The approval in force
// afterwards.
Result<config::Approval> trustStep(const config::Config& cfg, const std::string& root, Env& env,
                               const Flags& flags, bool consented, bool created);

// Asks a yes/no question on the shared reader; see init_ask.cpp.
bool ask(Env& env, const std::string& question, bool assumeYes);

// Rewrites the "Worth delegating here: " line of the host instruction files
// from the report, at most once in 7 days.
Status refreshHint(const std::string& root, base::WallTime now, const report::Report& r);

}  // namespace kov::cli
