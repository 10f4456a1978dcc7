// Finding the session logs and scanning them on a few threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter.hpp"

namespace kov::meter {

// The regular files under root, depth first with names in byte order, whose
// name passes `take` and whose modification time is not before `from` (a
// file whose time cannot be read is kept). Symbolic links are not followed,
// so a link loop cannot trap the walk; entries that cannot be read are passed
// over. A missing root gives nothing.
std::vector<std::string> findLogs(const std::string& root, Nanos from,
                                  const std::function<bool(std::string_view name)>& take);

// Calls fn(i) once for every i below n, on up to as many threads as the
// machine has cores. Each thread gets its own worker state from makeWorker.
template <class Worker>
void forEachFile(size_t n, const std::function<Worker()>& makeWorker,
                 const std::function<void(Worker&, size_t)>& fn);

size_t scanThreads(size_t files);
void runThreads(size_t threads, const std::function<void()>& body);

template <class Worker>
void forEachFile(size_t n, const std::function<Worker()>& makeWorker,
                 const std::function<void(Worker&, size_t)>& fn) {
    std::atomic<size_t> nextIndex{0};
    runThreads(scanThreads(n), [&] {
        Worker w = makeWorker();
        for (size_t i = nextIndex++; i < n; i = nextIndex++) fn(w, i);
    });
}

}  // namespace kov::meter
