// kov-probe compress FILE -- ARGV...: compresses FILE as the output of the
// check ARGV run in the current directory, and prints the result as JSON
// followed by its rendered text.
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "compress/compress.hpp"
#include "compress/json.hpp"
#include "probe.hpp"

namespace kov::probe {

int compress(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "--") {
        std::fputs("usage: kov-probe compress FILE -- ARGV...\n", stderr);
        return 2;
    }
    auto output = base::readFile(args[0]);
    if (!output.ok()) {
        std::fprintf(stderr, "kov-probe: %s\n", output.error().message().c_str());
        return 1;
    }
    auto root = base::absolutePath(".");
    if (!root.ok()) {
        std::fprintf(stderr, "kov-probe: %s\n", root.error().message().c_str());
        return 1;
    }
    std::vector<std::string> argv(args.begin() + 2, args.end());
    kov::compress::Result result = kov::compress::Compress(argv, *output, *root);
    std::string text = base::writeJsonIndented(kov::compress::toJson(result)) + "\n" + kov::compress::Text(result);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace kov::probe
