// kov-probe compress FILE -- ARGV...: compresses FILE as the output of the
// check ARGV run in the current directory, and prints the result as JSON
// followed by its rendered text.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "compress/compress.hpp"
#include "compress/json.hpp"
#include "probe.hpp"

namespace kov::probe {

namespace {

// The file mapped read-only: the output is compressed where the page cache
// holds it, so the figures are the compressor's and not those of copying
// the file into a buffer first.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error_ = std::strerror(errno);
        } else if (st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p == MAP_FAILED) {
                error_ = std::strerror(errno);
            } else {
                data_ = static_cast<const char*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::string& error() const { return error_; }
    std::string_view text() const { return {data_ ? data_ : "", size_}; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
    std::string error_;
};

}  // namespace

int compress(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "--") {
        std::fputs("usage: kov-probe compress FILE -- ARGV...\n", stderr);
        return 2;
    }
    MappedFile output(args[0]);
    if (!output.error().empty()) {
        std::fprintf(stderr, "kov-probe: %s: %s\n", args[0].c_str(), output.error().c_str());
        return 1;
    }
    auto root = base::absolutePath(".");
    if (!root.ok()) {
        std::fprintf(stderr, "kov-probe: %s\n", root.error().message().c_str());
        return 1;
    }
    std::vector<std::string> argv(args.begin() + 2, args.end());
    kov::compress::Result result = kov::compress::Compress(argv, output.text(), *root);
    std::string text = base::writeJsonIndented(kov::compress::toJson(result)) + "\n" + kov::compress::Text(result);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace kov::probe
