#include "journal/journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include "base/files.hpp"
#include "base/json.hpp"
#include "journal/schema.hpp"

namespace kov::journal {

using base::SteadyClock;
using base::SteadyTime;

namespace {

constexpr int kBusyTimeoutMs = 10000;
// How many virtual-machine steps run between cancellation checks.
constexpr int kProgressSteps = 1000;

int cancelled(void* ctx) { return static_cast<const Context*>(ctx)->done() ? 1 : 0; }

// While another process holds the lock: wait up to the busy timeout in short
// steps, giving up early when the statement's context ends.
struct BusyWait {
    const Context* ctx = nullptr;
    SteadyTime start;
};

int busyWait(void* arg, int attempt) {
    auto* w = static_cast<BusyWait*>(arg);
    if (attempt == 0) w->start = SteadyClock::now();
    if (w->ctx->done()) return 0;
    const auto waited = SteadyClock::now() - w->start;
    if (waited >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    const auto step = std::chrono::milliseconds(std::min(attempt + 1, 25));
    return w->ctx->sleepFor(step).ok() ? 1 : 0;
}

}  // namespace

int64_t Row::integer(size_t i) const {
    const auto& v = cols_.at(i);
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        std::from_chars(p->data(), p->data() + p->size(), out);
        return out;
    }
    return 0;
}

double Row::real(size_t i) const {
    const auto& v = cols_.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        double out = 0;
        std::from_chars(p->data(), p->data() + p->size(), out);
        return out;
    }
    return 0;
}

std::string Row::text(size_t i) const {
    const auto& v = cols_.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) return base::formatNumber(*p);
    return "";
}

std::optional<int64_t> Row::optInteger(size_t i) const {
    if (isNull(i)) return std::nullopt;
    return integer(i);
}

std::optional<double> Row::optReal(size_t i) const {
    if (isNull(i)) return std::nullopt;
    return real(i);
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) TRY(base::makeDirs(path.substr(0, slash)));

    std::unique_ptr<DB> db(new DB());
    db->Path = path;
    int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
        return errorf("{}: {}", path, msg);
    }
    sqlite3_busy_timeout(db->db_, kBusyTimeoutMs);
    // With write-ahead logging, synchronous=NORMAL syncs at checkpoints rather
    // than at every commit: the file stays consistent, and a power loss can
    // at worst forget the last few records. Every tool call commits twice or
    // more, so this halves the time a call spends outside its git commands.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
        char* err = nullptr;
        if (sqlite3_exec(db->db_, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db->db_);
            sqlite3_free(err);
            return errorf("{}: {}", path, msg);
        }
    }
    TRY(migrate(Context::background(), *db));
    return db;
}

DB::~DB() { (void)Close(); }

Status DB::Close() {
    std::lock_guard lock(mu_);
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    stmts_.clear();
    if (!db_) return {};
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
    db_ = nullptr;
    return {};
}

int64_t DB::Millis() const { return base::unixMillis(Now()); }

int64_t DB::changes() const {
    std::lock_guard lock(mu_);
    return lastChanges_;
}

Error DB::sqliteError(int rc) const {
    if (db_ && sqlite3_errcode(db_) == rc) return Error(sqlite3_errmsg(db_));
    return Error(sqlite3_errstr(rc));
}

Result<sqlite3_stmt*> DB::prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return sqliteError(rc);
    if (!stmt) return Error("empty statement");
    stmts_.emplace(std::move(key), stmt);
    return stmt;
}

Result<std::vector<Row>> DB::run(const Context& ctx, std::string_view sql, const std::vector<Arg>& args,
                                 bool wantRows, size_t maxRows) {
    TRY(ctx.check());
    std::lock_guard lock(mu_);
    if (!db_) return Error("sql: database is closed");
    sqlite3_stmt* stmt = TRY(prepare(sql));

    struct Cleanup {
        sqlite3* db;
        sqlite3_stmt* stmt;
        ~Cleanup() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
        }
    } cleanup{db_, stmt};
    sqlite3_progress_handler(db_, kProgressSteps, cancelled, const_cast<Context*>(&ctx));
    BusyWait busy{&ctx, SteadyClock::now()};
    sqlite3_busy_handler(db_, busyWait, &busy);

    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt)) {
        return errorf("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(stmt), args.size());
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const int pos = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(stmt, pos);
                else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt, pos, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt, pos, v);
                else return sqlite3_bind_text64(stmt, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            args[i].value());
        if (rc != SQLITE_OK) return sqliteError(rc);
    }

    std::vector<Row> rows;
    while (true) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
                if (auto e = ctx.err()) return *e;
            }
            return sqliteError(rc);
        }
        if (!wantRows || rows.size() >= maxRows) continue;
        const int n = sqlite3_column_count(stmt);
        std::vector<Row::Value> cols;
        cols.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER: cols.emplace_back(int64_t(sqlite3_column_int64(stmt, c))); break;
                case SQLITE_FLOAT: cols.emplace_back(sqlite3_column_double(stmt, c)); break;
                case SQLITE_NULL: cols.emplace_back(std::monostate{}); break;
                default: {
                    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    cols.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
        }
        rows.emplace_back(std::move(cols));
        if (maxRows == 1) break;
    }
    lastChanges_ = sqlite3_changes64(db_);
    return rows;
}

Status DB::exec(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
    TRY(run(ctx, sql, args, false, 0));
    return {};
}

Result<std::vector<Row>> DB::query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
    return run(ctx, sql, args, true, SIZE_MAX);
}

Result<std::optional<Row>> DB::queryRow(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
    auto rows = TRY(run(ctx, sql, args, true, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

Status migrate(const Context& ctx, DB& db) {
    for (const char* sql : kTables) {
        if (auto s = db.exec(ctx, sql); !s) return base::wrap("journal schema: ", std::move(s).error());
    }
    for (const char* sql : kIndexes) {
        if (auto s = db.exec(ctx, sql); !s) return base::wrap("journal schema: ", std::move(s).error());
    }
    // Writing the version commits (and syncs) a transaction; when the file
    // already says so there is nothing to write.
    auto current = db.queryRow(ctx, "PRAGMA user_version");
    if (current && *current && (*current)->integer(0) == kSchemaVersion) return {};
    return db.exec(ctx, fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

std::string Counted(std::string_view column) {
    return fmt::format("({0} = '' OR {0} IN (SELECT id FROM tasks WHERE exclude = ''))", column);
}

}  // namespace kov::journal
