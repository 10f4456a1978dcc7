// The questions of init, all read from the one shared reader of standard
// input so that answers typed ahead are not lost between questions.
#include <iostream>
#include <string>

#include "base/strings.hpp"
#include "cli/init.hpp"

namespace kov::cli {

bool ask(Env& env, const std::string& question, bool assumeYes) {
    std::ostream& out = *env.Stdout;
    if (assumeYes) {
        out << question << " [y/N] y (--yes)\n";
        return true;
    }
    out << question << " [y/N] ";
    // Nobody can answer through a pipe or a file: reading one would take a
    // script's unrelated input as a yes.
    if (!env.InTerminal) {
        out << "n (standard input is not a terminal)\n";
        return false;
    }
    out.flush();
    std::string line;
    if (!std::getline(*env.In, line) && line.empty()) {
        out << "n (standard input is closed)\n";
        return false;
    }
    return base::toLower(base::trimSpace(line)) == "y";
}

}  // namespace kov::cli
