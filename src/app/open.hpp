// Assembles a working engine for one repository whose root is known.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "journal/journal.hpp"
#include "router/router.hpp"

namespace kov::app {

struct OpenOptions {
    std::string MachineDir;  // the user's kov-mcp directory, where approvals are kept
    // Overrides for tests; empty in the normal program.
    std::string BaseURL;
    std::string APIKey;
    gonka::SleepFunc Sleep;
};

struct Opened {
    std::unique_ptr<journal::DB> DB;
    std::unique_ptr<engine::Engine> Engine;  // closed before the journal
    // Why the repository's settings that need the user's approval do not
    // take effect; empty when they do.
    std::string Unapproved;
};

// Loads the configuration, keeps of it what this machine approved, opens the
// journal, builds the engine and installs the learned router and the host
// measures.
Result<Opened> Open(const std::string& root, const OpenOptions& opts);

// The learned router over the engine and its journal.
std::shared_ptr<router::Router> NewRouter(engine::Engine& engine, journal::DB& db);

}  // namespace kov::app
