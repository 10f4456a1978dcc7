/*
 * Copies a list of paths from one tree into another in parallel: copyAll hands out indices from a
 * shared counter to worker threads, and each calls copyEntry, which makes parent directories
 * through one shared DirMaker, recreates symbolic links and copies regular files. File data goes
 * by reflink first, then copy_file_range, then plain read and write, and a method a file system
 * refuses is switched off for the rest of the process through two shared flags. The first failure
 * stops workers from taking new paths, and only the failure with the lowest list index is
 * returned.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "workcopy/copier.hpp"
#include "workcopy/workcopy.hpp"

namespace kov::workcopy {

namespace {

// Once a file system has refused reflinks or in-kernel copies, later files
// go straight to the next method.
std::atomic<bool> noReflink{false};
std::atomic<bool> noCopyRange{false};

// Errors that mean the method is unavailable for these files, not that the copy itself went wrong;
// they send the copy on to the next method.
bool unsupported(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS; }

Status copyByReadWrite(int in, int out, const std::string& src, const std::string& dst) {
    // A refused reflink or an interrupted copy_file_range may have moved the offsets or left
    // partial data, so both offsets return to the start and the destination is emptied first.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) {
        return base::osError("seek", dst, errno);
    }
    // One 128 KiB buffer (1 << 17 bytes) per thread, reused for every file that thread copies.
    static thread_local std::vector<char> buf(1 << 17);
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::osError("read", src, errno);
        }
        ssize_t off = 0;
        // write may take fewer bytes than asked, so the rest of the chunk is written until all n
        // bytes are out.
        while (off < n) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return base::osError("write", dst, errno);
            }
            off += w;
        }
    }
}

Status copyData(int in, int out, off_t size, const std::string& src, const std::string& dst) {
    // The destination was opened with O_TRUNC, so an empty source needs no data moved.
    if (size == 0) return {};
    if (!noReflink.load(std::memory_order_relaxed)) {
        // A reflink failure with any other error still falls through to copy_file_range for this
        // file.
        if (::ioctl(out, FICLONE, in) == 0) return {};
        if (unsupported(errno)) noReflink.store(true, std::memory_order_relaxed);
    }
    if (!noCopyRange.load(std::memory_order_relaxed)) {
        off_t copied = 0;
        while (true) {
            // At most 1 GiB per call from the current offsets: a 3 GiB file takes at least three
            // calls.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(1) << 30, 0);
            // Some file systems report an early end instead of an error; the
            // plain copy then starts over.
            if (n == 0 && copied < size) break;
            if (n == 0) return {};
            if (n > 0) {
                copied += n;
                continue;
            }
            if (errno == EINTR) continue;
            // An unsupported error counts as the method being unavailable only before any byte
            // moved; after that it fails the copy.
            if (copied == 0 && unsupported(errno)) {
                noCopyRange.store(true, std::memory_order_relaxed);
                break;
            }
            return base::osError("copy", dst, errno);
        }
    }
    return copyByReadWrite(in, out, src, dst);
}

Status copyRegular(const std::string& source, const std::string& destination) {
    // With O_NOFOLLOW, a link put in place since the lstat makes open fail instead of being
    // followed.
    base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ENOENT) return {};  // vanished since it was inspected
        return base::osError("open", source, errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return base::osError("stat", source, errno);
    // Checked again on the open descriptor, since the entry may have changed type after the lstat.
    if (!S_ISREG(st.st_mode)) return {};
    // The mask keeps rwx bits only, so setuid, setgid and sticky bits are not copied.
    const unsigned perm = st.st_mode & 0777;
    base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.get() < 0) return base::osError("open", destination, errno);
    // The umask must not narrow the source's bits.
    if (::fchmod(out.get(), perm) != 0) return base::osError("chmod", destination, errno);
    TRY(copyData(in.get(), out.get(), st.st_size, source, destination));
    // Build tools that judge freshness by time (cargo, make, Python's
    // bytecode) then find the copy as fresh as the tree it came from.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return base::osError("set times of", destination, errno);
    // The descriptor is released and closed here so that a write error reported only at close
    // becomes this copy's error.
    if (::close(out.release()) != 0) return base::osError("close", destination, errno);
    return {};
}

// "a/b/c" gives "a/b", "x" gives "." and "/x" gives "/".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Status DirMaker::ensure(const std::string& dir) {
    {
        std::lock_guard lock(mu_);
        if (dir == root_ || made_.count(dir)) return {};
    }
    // A path no longer than the root cannot lie inside it; this also ends the recursion if walking
    // up passes the root.
    if (dir.size() <= root_.size()) return base::osError("mkdir", dir, EINVAL);  // outside the tree
    TRY(ensure(parentOf(dir)));
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST) return base::osError("mkdir", dir, err);
        if (::lstat(dir.c_str(), &st) != 0) return base::osError("lstat", dir, errno);
        // Another thread making the same directory gives EEXIST; that is accepted only when lstat
        // shows a real directory.
        if (!S_ISDIR(st.st_mode)) return base::osError("mkdir", dir, ENOTDIR);
    }
    std::lock_guard lock(mu_);
    made_.insert(dir);
    return {};
}

Status copyEntry(const std::string& source, const std::string& destination, DirMaker& dirs) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};  // a tracked file deleted from the working tree
        return base::osError("lstat", source, errno);
    }
    TRY(dirs.ensure(parentOf(destination)));
    if (S_ISLNK(st.st_mode)) {
        // A link's st_size is its target length; one byte more lets a full buffer reveal a longer
        // target, and 256 is the start when the size is zero.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        while (true) {
            ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
            if (n < 0) return base::osError("readlink", source, errno);
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlink(target.c_str(), destination.c_str()) != 0) return base::osError("symlink", destination, errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // directories, pipes, sockets, devices
    return copyRegular(source, destination);
}

Status copyAll(const Context& ctx, const std::string& root, const std::string& dir,
               const std::vector<std::string>& paths) {
    DirMaker dirs(dir);
    // fetch_add gives each index to exactly one thread.
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<std::pair<size_t, Error>> firstFailure;

    auto worker = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= paths.size()) return;
            // The context is looked at on every 256th index: 0, 256, 512 and so on.
            Status st = (i % 256 == 0) ? ctx.check() : Status{};
            if (st) st = copyEntry(base::joinPath(root, paths[i]), base::joinPath(dir, paths[i]), dirs);
            if (!st) {
                std::lock_guard lock(mu);
                // Workers finish out of order, so the lowest index is kept rather than the first
                // to arrive.
                if (!firstFailure || i < firstFailure->first) {
                    firstFailure.emplace(i, base::wrap(fmt::format("copy {}: ", paths[i]), std::move(st).error()));
                }
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    // File copies wait on the disk as much as on the processor, so a few
    // more threads than cores keep both busy.
    size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() * 2, 2, 8);
    // At most one thread per 64 paths: 100 paths use one thread, and 640 paths on eight cores use
    // min(8, 10) = 8.
    threads = std::min(threads, std::max<size_t>(1, paths.size() / 64));
    {
        // The jthreads join when this block ends, so firstFailure is read only after every worker
        // has returned.
        std::vector<std::jthread> pool;
        try {
            for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // Out of threads: the ones started, and this one, do the work.
        }
        // The calling thread works as well, so the copy proceeds even if no thread could be
        // started.
        worker();
    }
    if (firstFailure) return std::move(firstFailure->second);
    return {};
}

}  // namespace kov::workcopy
