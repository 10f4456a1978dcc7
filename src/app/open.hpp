// Assembles a working engine for one repository whose root is known.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "journal/journal.hpp"
#include "router/router.hpp"

namespace kov::app {

struct Opened {
    std::unique_ptr<journal::DB> DB;
    std::unique_ptr<engine::Engine> Engine;  // closed before the journal
};

// Loads the configuration, opens the journal, builds the engine and installs
// the learned router and the host measures.
Result<Opened> Open(const std::string& root, const std::string& baseURL, const std::string& apiKey,
                    gonka::SleepFunc sleep);

// The learned router over the engine and its journal.
std::shared_ptr<router::Router> NewRouter(engine::Engine& engine, journal::DB& db);

}  // namespace kov::app
