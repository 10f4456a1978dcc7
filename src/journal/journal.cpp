#include "journal/journal.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "journal/schema.hpp"

namespace kov::journal {

using base::SteadyClock;
using base::SteadyTime;

namespace {

constexpr int kBusyTimeoutMs = 10000;
// How many virtual-machine steps run between cancellation checks.
constexpr int kProgressSteps = 1000;

int cancelled(void* ctx) { return static_cast<const Context*>(ctx)->done() ? 1 : 0; }

// Row changes kept for readers that follow them; a reader further behind
// reads the tables afresh.
constexpr size_t kMaxLoggedChanges = 1 << 20;

// How long to sleep before the next try at a lock another connection holds.
std::chrono::milliseconds busyStep(int attempt) { return std::chrono::milliseconds(std::min(attempt + 1, 25)); }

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

namespace {

// The files SQLite keeps beside the database.
constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    return (slash == std::string::npos || slash == 0) ? std::string() : path.substr(0, slash);
}

// The journal of a cloned repository is outside input: a committed link in
// place of its directory, the database or a companion file would make SQLite
// read and write another application's file.
Status refuseLinks(const std::string& path) {
    if (const auto dir = parentDir(path); !dir.empty()) TRY(base::refuseLink(dir));
    TRY(base::refuseLink(path));
    for (auto suffix : kCompanions) TRY(base::refuseLink(path + std::string(suffix)));
    return {};
}

// A path as the path of a file: URI, where "?" and "#" would end it.
std::string uriEscape(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out;
}

// What the file holds before anything is written to it.
struct Found {
    int64_t version = 0;
    std::set<std::string> tables;   // user tables
    std::set<std::string> indexes;  // user-named indexes
    bool addedColumns = true;       // every column added since the first schema is there
};

// The name a schema statement creates: the word after "IF NOT EXISTS".
std::string_view createdName(std::string_view sql) {
    constexpr std::string_view marker = "IF NOT EXISTS ";
    sql.remove_prefix(sql.find(marker) + marker.size());
    return sql.substr(0, sql.find(' '));
}

template <size_t N>
bool createdBy(const std::array<const char*, N>& statements, const std::string& name) {
    return std::any_of(statements.begin(), statements.end(), [&](const char* sql) { return createdName(sql) == name; });
}

// Every table and index of the schema is there.
template <size_t N>
bool holdsAll(const std::array<const char*, N>& statements, const std::set<std::string>& present) {
    return std::all_of(statements.begin(), statements.end(),
                       [&](const char* sql) { return present.contains(std::string(createdName(sql))); });
}

Result<Found> inspect(const Context& ctx, DB& db) {
    Found found;
    auto version = TRY(db.queryRow(ctx, "PRAGMA user_version"));
    if (version) found.version = version->integer(0);
    auto objects = TRY(db.query(ctx, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    for (const auto& o : objects) {
        if (o.text(0) == "table") found.tables.insert(o.text(1));
        else if (o.text(0) == "index") found.indexes.insert(o.text(1));
    }
    for (const auto& added : kAddedColumns) {
        auto present = TRY(db.queryRow(ctx, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                                       {added.table, added.column}));
        if (!present || present->integer(0) == 0) found.addedColumns = false;
    }
    return found;
}

// An empty file, a journal of this schema (whole or half-built) and a whole
// journal to which the user added tables are the program's; anything else
// is not, and a journal of a later schema is not understood.
Status checkOwner(const std::string& path, const Found& found) {
    if (!holdsAll(kTables, found.tables)) {
        for (const auto& t : found.tables) {
            if (!createdBy(kTables, t)) {
                return errorf("{}: not a kov-mcp journal (it holds a table {})", path, base::quote(t));
            }
        }
    }
    if (found.version > kSchemaVersion) {
        return errorf("{}: the journal has schema version {}, newer than this kov-mcp understands ({})", path,
                      found.version, kSchemaVersion);
    }
    if (found.version != 0 && found.version != kSchemaVersion) {
        return errorf("{}: not a kov-mcp journal (user_version {})", path, found.version);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Access access) {
    TRY(refuseLinks(path));
    const bool readOnly = access == Access::ReadOnly;
    const std::string dir = parentDir(path);
    if (readOnly) {
        if (!base::pathExists(path)) return Error(path + ": no journal yet", &base::kNotExist);
    } else if (!dir.empty()) {
        TRY(base::makeDirs(dir));
    }

    std::unique_ptr<DB> db(new DB());
    db->Path = path;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOFOLLOW |
                SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    std::string name = path;
    // Reading a journal in write-ahead-log mode needs its -shm file, which
    // SQLite cannot create in a directory the user may only read. Without a
    // -wal file there is no writer and the file is whole, so it is read as
    // an immutable file instead.
    if (readOnly && !base::pathExists(path + "-wal") && ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) {
        name = "file:" + uriEscape(path) + "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    int rc = sqlite3_open_v2(name.c_str(), &db->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
        return errorf("{}: {}", path, msg);
    }
    // No busy handler: SQLite's would sleep inside the statement, holding the
    // connection that every thread of the process shares. The runner waits
    // for the lock itself, with the connection free meanwhile.
    // The schema of a file from elsewhere may not run code of its own when
    // read, nor be written to through PRAGMA writable_schema.
    sqlite3_db_config(db->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

    sqlite3_update_hook(db->db_, &DB::onUpdate, db.get());

    // Whose file it is is settled before the first write: a foreign database
    // or a newer journal is refused unchanged.
    const auto ctx = Context::background();
    const Found found = TRY(inspect(ctx, *db));
    TRY(checkOwner(path, found));
    const bool complete =
        found.version == kSchemaVersion && holdsAll(kTables, found.tables) && holdsAll(kIndexes, found.indexes) &&
        found.addedColumns;
    if (readOnly) {
        if (found.tables.empty()) return Error(path + ": no journal yet", &base::kNotExist);
        return db;
    }

    // With write-ahead logging, synchronous=NORMAL syncs at checkpoints rather
    // than at every commit: the file stays consistent, and a power loss can
    // at worst forget the last few records. Every tool call commits twice or
    // more, so this halves the time a call spends outside its git commands.
    TRY(db->exec(ctx, "PRAGMA journal_mode=WAL"));
    for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) TRY(db->exec(ctx, pragma));
    // A complete schema needs no write, so opening beside a busy writer does
    // not wait for it.
    if (!complete) TRY(migrate(ctx, *db));
    return db;
}

DB::~DB() { (void)Close(); }

void DB::onUpdate(void* self, int, const char* database, const char* table, long long rowid) {
    if (std::strcmp(database, "main") != 0) return;
    Table t;
    if (std::strcmp(table, "changes") == 0) t = Table::Changes;
    else if (std::strcmp(table, "routes") == 0) t = Table::Routes;
    else if (std::strcmp(table, "tasks") == 0) t = Table::Tasks;
    else if (std::strcmp(table, "tool_calls") == 0) t = Table::ToolCalls;
    else return;
    auto* db = static_cast<DB*>(self);
    if (db->log_.size() >= kMaxLoggedChanges) {
        const size_t drop = db->log_.size() / 2;
        db->log_.erase(db->log_.begin(), db->log_.begin() + static_cast<std::ptrdiff_t>(drop));
        db->logStart_ += drop;
    }
    db->log_.push_back({t, rowid});
}

Result<std::optional<std::vector<RowChange>>> DB::ChangesSince(Cursor& cursor) {
    std::unique_lock lock(mu_);
    auto version = TRY(stepWaiting(lock, Context::background(), "PRAGMA data_version", {}, true, 1));
    const int64_t dataVersion = version.empty() ? 0 : version.front().integer(0);
    const uint64_t end = logStart_ + log_.size();
    const bool whole = cursor.started && cursor.dataVersion == dataVersion && cursor.seq >= logStart_;
    std::optional<std::vector<RowChange>> out;
    if (whole) {
        out.emplace(log_.begin() + static_cast<std::ptrdiff_t>(cursor.seq - logStart_), log_.end());
    }
    cursor = Cursor{true, end, dataVersion};
    return out;
}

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

Error DB::sqliteError(int rc) const {
    std::string msg = (db_ && sqlite3_errcode(db_) == rc) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // Errors of the file itself name it: "database disk image is malformed"
    // alone does not say which database.
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PERM: return Error(Path + ": " + msg);
        case SQLITE_BUSY: return Error(std::move(msg), &kBusy);
        default: return Error(std::move(msg));
    }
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

Result<std::vector<Row>> DB::step(const Context& ctx, std::string_view sql, const std::vector<Arg>& args,
                                  bool wantRows, size_t maxRows) {
    TRY(ctx.check());
    if (!db_) return Error("sql: database is closed");
    sqlite3_stmt* stmt = TRY(prepare(sql));

    struct Cleanup {
        sqlite3* db;
        sqlite3_stmt* stmt;
        ~Cleanup() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
        }
    } cleanup{db_, stmt};
    sqlite3_progress_handler(db_, kProgressSteps, cancelled, const_cast<Context*>(&ctx));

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
            if (rc == SQLITE_INTERRUPT) {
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
    return rows;
}

Result<std::vector<Row>> DB::stepWaiting(std::unique_lock<std::mutex>& lock, const Context& ctx, std::string_view sql,
                                         const std::vector<Arg>& args, bool wantRows, size_t maxRows) {
    const auto start = SteadyClock::now();
    for (int attempt = 0;; ++attempt) {
        auto rows = step(ctx, sql, args, wantRows, maxRows);
        if (rows || !base::is(rows.error(), kBusy)) return rows;
        if (SteadyClock::now() - start >= std::chrono::milliseconds(kBusyTimeoutMs)) return rows;
        // Another connection holds the lock. A statement outside a
        // transaction made no change yet, so it is simply run again; the
        // connection is free for the other threads meanwhile.
        lock.unlock();
        Status slept = ctx.sleepFor(busyStep(attempt));
        lock.lock();
        if (!slept) return std::move(slept).error();
    }
}

Result<std::vector<Row>> DB::run(const Context& ctx, std::string_view sql, const std::vector<Arg>& args,
                                 bool wantRows, size_t maxRows) {
    std::unique_lock lock(mu_);
    return stepWaiting(lock, ctx, sql, args, wantRows, maxRows);
}

Status DB::transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
    std::unique_lock lock(mu_);
    TRY(stepWaiting(lock, ctx, "BEGIN IMMEDIATE", {}, false, 0));
    Tx tx(*this, ctx);
    Status done = fn(tx);
    if (done) {
        auto committed = step(ctx, "COMMIT", {}, false, 0);
        if (!committed) done = std::move(committed).error();
    }
    // After a failed COMMIT SQLite may have ended the transaction already;
    // the ROLLBACK's own error then says only that.
    if (!done) (void)step(Context::background(), "ROLLBACK", {}, false, 0);
    return done;
}

Status Tx::exec(std::string_view sql, const std::vector<Arg>& args) {
    TRY(db_.step(ctx_, sql, args, false, 0));
    return {};
}

Result<std::vector<Row>> Tx::query(std::string_view sql, const std::vector<Arg>& args) {
    return db_.step(ctx_, sql, args, true, SIZE_MAX);
}

Result<std::optional<Row>> Tx::queryRow(std::string_view sql, const std::vector<Arg>& args) {
    auto rows = TRY(db_.step(ctx_, sql, args, true, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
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
    // Two processes may open a fresh repository at once. The schema is built
    // in one transaction that takes the write lock at its start, so the
    // second waits for the first (within the busy timeout) and then finds
    // every table there; no one sees half a schema.
    auto built = db.transaction(ctx, [](Tx& tx) -> Status {
        for (const char* sql : kTables) TRY(tx.exec(sql));
        for (const char* sql : kIndexes) TRY(tx.exec(sql));
        for (const auto& added : kAddedColumns) {
            auto columns = TRY(tx.query(fmt::format("PRAGMA table_info({})", added.table)));
            const bool present = std::any_of(columns.begin(), columns.end(),
                                             [&](const Row& c) { return c.text(1) == added.column; });
            if (!present) TRY(tx.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column,
                                                  added.definition)));
        }
        return tx.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
    });
    if (!built) return base::wrap("journal schema: ", std::move(built).error());
    return {};
}

std::string Counted(std::string_view column) {
    return fmt::format("({0} = '' OR {0} IN (SELECT id FROM tasks WHERE exclude = ''))", column);
}

}  // namespace kov::journal
