// kov-mcp: the entry point hands the arguments to the command line.
#include "base/fd.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
    // Before anything opens a descriptor; with no stream to report on, a
    // failure can only show in the exit status.
    if (!kov::base::openStandardStreams()) return 1;
    return kov::cli::Run(std::vector<std::string>(argv + 1, argv + argc), kov::cli::processEnv(argc > 0 ? argv[0] : "kov-mcp"));
}
