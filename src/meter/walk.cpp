/*
 * Collects session log files by a recursive, name-sorted directory walk and sizes and runs a small
 * thread pool for scanning them. The walk reads and closes each directory before descending, sorts
 * its entries, then uses lstat to classify them, so links are never followed. The pool runs the
 * same body on extra threads and on the calling thread, and returns only when every copy has
 * finished.
 */
#include "meter/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/files.hpp"

namespace kov::meter {

namespace {

constexpr size_t kMaxThreads = 8;

Nanos modTime(const struct stat& st) {
    // Whole seconds scaled to nanoseconds plus the nanosecond part, e.g. tv_sec 2 and tv_nsec 5
    // give 2,000,000,005.
    return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void walk(const std::string& dir, Nanos from, const std::function<bool(std::string_view)>& take,
          std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    // A missing or unreadable directory adds nothing and is not an error.
    if (!d) return;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, e->d_type);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
        const std::string path = base::joinPath(dir, name);
        struct stat st;
        const bool statted = ::lstat(path.c_str(), &st) == 0;
        // lstat overrides the readdir type; a symbolic link is neither directory nor regular file,
        // so it becomes DT_UNKNOWN and is skipped. When lstat fails, the readdir type stands.
        if (statted) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        if (type == DT_DIR) {
            walk(path, from, take, out);
        } else if (type == DT_REG && take(name) && (!statted || modTime(st) >= from)) {
            out.push_back(path);
        }
    }
}

}  // namespace

std::vector<std::string> findLogs(const std::string& root, Nanos from,
                                  const std::function<bool(std::string_view)>& take) {
    std::vector<std::string> out;
    walk(root, from, take, out);
    return out;
}

size_t scanThreads(size_t files) {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    // hardware_concurrency may report 0, hence the first clamp; e.g. 16 cores and 3 files give 3
    // threads, and 0 files still give 1.
    return std::max<size_t>(1, std::min({cores, files, kMaxThreads}));
}

void runThreads(size_t threads, const std::function<void()>& body) {
    std::vector<std::jthread> pool;
    // Starts one thread fewer than asked, because the calling thread runs body as well.
    for (size_t i = 1; i < threads; ++i) {
        try {
            pool.emplace_back(body);
        } catch (const std::system_error&) {
            break;  // the threads that did start share the work
        }
    }
    // The jthreads in pool join when it is destroyed on return, so no body is still running
    // afterwards.
    body();
}

}  // namespace kov::meter
