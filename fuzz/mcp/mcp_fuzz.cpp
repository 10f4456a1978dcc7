// JSON-RPC framing: arbitrary bytes as lines for the MCP server. Responses
// go to /dev/null; the tool answers at once so calls finish before exit.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "server/mcp.hpp"

namespace {

kov::server::McpServer& server() {
    static kov::server::McpServer s({"kov-mcp", "fuzz"},
                                    {{"echo", "echo", R"({"type":"object"})", "",
                                      [](const kov::Context&, const std::string& raw,
                                         const kov::server::Progress& progress) {
                                          progress("echo");
                                          return kov::server::ToolResult{raw, false};
                                      }}});
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        // Bind the server's output to /dev/null by running it on an empty input.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open("/dev/null", O_WRONLY);
        (void)server().run(kov::Context::background(), in, out);
        return true;
    }();
    (void)ready;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        server().handleLine(kov::Context::background(), text.substr(start, nl - start));
        start = nl + 1;
    }
    return 0;
}
