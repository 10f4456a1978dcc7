// kov-mcp: the entry point hands the arguments to the command line.
#include "cli/cli.hpp"

int main(int argc, char** argv) {
    return kov::cli::Run(std::vector<std::string>(argv + 1, argv + argc), kov::cli::processEnv(argc > 0 ? argv[0] : "kov-mcp"));
}
