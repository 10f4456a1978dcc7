// The journal: one SQLite database per repository, .kov/agent.db.
//
// The process keeps exactly one connection, behind one mutex, so every
// statement of the process is serialised through it; write-ahead logging lets
// another process (a report while the server runs) read beside the writer,
// and the busy timeout covers short write conflicts between processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kov::journal {

// Another connection held the lock for longer than the busy timeout.
inline constexpr ErrorKind kBusy{"database is locked"};

// A value bound to a statement parameter.
class Arg {
public:
    Arg(std::nullptr_t) {}
    Arg(bool v) : v_(int64_t(v ? 1 : 0)) {}
    Arg(int v) : v_(int64_t(v)) {}
    Arg(long v) : v_(int64_t(v)) {}
    Arg(long long v) : v_(int64_t(v)) {}
    Arg(unsigned v) : v_(int64_t(v)) {}
    Arg(unsigned long v) : v_(int64_t(v)) {}
    Arg(unsigned long long v) : v_(int64_t(v)) {}
    Arg(double v) : v_(v) {}
    Arg(const char* v) : v_(std::string(v)) {}
    Arg(std::string v) : v_(std::move(v)) {}
    Arg(std::string_view v) : v_(std::string(v)) {}
    template <class T>
    Arg(const std::optional<T>& v) {
        if (v) *this = Arg(*v);
    }

    using Value = std::variant<std::monostate, int64_t, double, std::string>;
    const Value& value() const { return v_; }

private:
    Value v_;
};

// One result row; columns are read by position.
class Row {
public:
    using Value = std::variant<std::monostate, int64_t, double, std::string>;
    explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}

    size_t size() const { return cols_.size(); }
    bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(cols_.at(i)); }
    // Conversions follow SQLite's: NULL reads as 0 or "".
    int64_t integer(size_t i) const;
    double real(size_t i) const;
    std::string text(size_t i) const;
    std::optional<int64_t> optInteger(size_t i) const;
    std::optional<double> optReal(size_t i) const;

private:
    std::vector<Value> cols_;
};

class DB;

// The tables whose row changes a DB reports (see DB::ChangesSince).
enum class Table { Changes, Routes, Tasks, ToolCalls };

// One row inserted, updated or deleted through this process's connection.
struct RowChange {
    journal::Table table;
    int64_t rowid = 0;
};

// A reader's place in the history of row changes.
struct Cursor {
    bool started = false;
    uint64_t seq = 0;         // changes before this one were seen
    int64_t dataVersion = 0;  // PRAGMA data_version when they were
};

// The statements of one transaction, on the connection it holds.
class Tx {
public:
    Status exec(std::string_view sql, const std::vector<Arg>& args = {});
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Arg>& args = {});
    Result<std::optional<Row>> queryRow(std::string_view sql, const std::vector<Arg>& args = {});

private:
    friend class DB;
    Tx(DB& db, const Context& ctx) : db_(db), ctx_(ctx) {}
    DB& db_;
    const Context& ctx_;
};

class DB {
public:
    enum class Access { ReadWrite, ReadOnly };

    // Opens (creating the directory and file when missing) and brings the
    // schema up. A symbolic link in place of the directory, the file or a
    // file SQLite keeps beside it, a database that is not a journal and a
    // journal newer than this program are refused, and nothing is written to
    // them. ReadOnly writes nothing at all; a missing or empty journal is
    // then an error of kind base::kNotExist.
    static Result<std::unique_ptr<DB>> Open(const std::string& path, Access access = Access::ReadWrite);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    Status Close();

    // The journal clock in Unix milliseconds.
    int64_t Millis() const;

    // Executes a statement that returns no rows.
    Status exec(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});
    // Executes a statement and returns its rows.
    Result<std::vector<Row>> query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});
    // The first row, or none.
    Result<std::optional<Row>> queryRow(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});
    // Runs fn as one write transaction. BEGIN IMMEDIATE takes the database's
    // write lock at the start, so the transactions of every process and
    // thread take turns, and each reads what the one before it left. An
    // error of fn or of any statement, a cancelled context included, rolls
    // all of it back. The connection is the transaction's until it ends: fn
    // runs statements only, never a process or a model call.
    Status transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);

    // The rows of changes, routes, tasks and tool_calls that this
    // connection wrote since the cursor, oldest first, and the cursor moved
    // on; none when the caller must read those tables afresh instead: on its
    // first call, after another connection (another process) committed, or
    // once the changes since are no longer kept. A change may be reported for
    // a write that was rolled back; reading the row again tells.
    Result<std::optional<std::vector<RowChange>>> ChangesSince(Cursor& cursor);

    std::string Path;
    base::Clock Now = base::systemNow;

private:
    friend class Tx;
    DB() = default;
    Result<sqlite3_stmt*> prepare(std::string_view sql);
    // One run of a statement; the caller holds mu_.
    Result<std::vector<Row>> step(const Context& ctx, std::string_view sql, const std::vector<Arg>& args,
                                  bool wantRows, size_t maxRows);
    // step, run again while another connection holds the lock (up to the
    // busy timeout), with mu_ released while it waits.
    Result<std::vector<Row>> stepWaiting(std::unique_lock<std::mutex>& lock, const Context& ctx, std::string_view sql,
                                         const std::vector<Arg>& args, bool wantRows, size_t maxRows);
    Result<std::vector<Row>> run(const Context& ctx, std::string_view sql, const std::vector<Arg>& args,
                                 bool wantRows, size_t maxRows);
    Error sqliteError(int rc) const;

    // SQLite's update hook; sqlite3_int64 is long long.
    static void onUpdate(void* self, int op, const char* database, const char* table, long long rowid);

    mutable std::mutex mu_;
    sqlite3* db_ = nullptr;
    // Row changes, appended by SQLite's update hook while a statement runs
    // (mu_ held); log_[0] is change number logStart_.
    std::vector<RowChange> log_;
    uint64_t logStart_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// Brings the schema up in one write transaction: the nine tables and four
// indexes, the columns added since, then user_version.
Status migrate(const Context& ctx, DB& db);

// The condition that keeps rows of no task or of a task that is not excluded.
std::string Counted(std::string_view column);

}  // namespace kov::journal
