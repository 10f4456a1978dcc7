// The journal's tables and indexes, in the order they are created.
#pragma once

#include <array>

namespace kov::journal {

// Each statement is CREATE TABLE IF NOT EXISTS, so running the whole list again on an existing
// journal does nothing and leaves an existing table's columns as they are. Columns declared NOT
// NULL DEFAULT can be left out of an insert; the '[]' and '{}' defaults are texts of an empty JSON
// array and object. observations, host_usage and tool_calls number their rows themselves, while
// the other tables take a text id from the inserting code.
inline constexpr std::array<const char*, 9> kTables = {
    R"(CREATE TABLE IF NOT EXISTS tasks (
	id TEXT PRIMARY KEY,
	title TEXT NOT NULL DEFAULT '',
	type TEXT NOT NULL DEFAULT '',
	size TEXT NOT NULL DEFAULT '',
	user TEXT NOT NULL DEFAULT '',
	phase TEXT NOT NULL DEFAULT '',
	started_at INTEGER NOT NULL,
	stopped_at INTEGER,
	base_rev TEXT NOT NULL DEFAULT '',
	end_rev TEXT NOT NULL DEFAULT '',
	lines_added INTEGER NOT NULL DEFAULT 0,
	lines_removed INTEGER NOT NULL DEFAULT 0,
	cwd TEXT NOT NULL DEFAULT '',
	head TEXT NOT NULL DEFAULT '',
	branch TEXT NOT NULL DEFAULT '',
	exclude TEXT NOT NULL DEFAULT '',
	expect_fail TEXT NOT NULL DEFAULT '[]'
))",
    R"(CREATE TABLE IF NOT EXISTS changes (
	id TEXT PRIMARY KEY,
	task_id TEXT NOT NULL DEFAULT '',
	created_at INTEGER NOT NULL,
	applied_at INTEGER,
	undone_at INTEGER,
	status TEXT NOT NULL,
	belief_mnat INTEGER,
	task_text TEXT NOT NULL DEFAULT '',
	files_json TEXT NOT NULL DEFAULT '[]',
	diff_path TEXT NOT NULL DEFAULT '',
	snapshot_dir TEXT NOT NULL DEFAULT '',
	lines_added INTEGER NOT NULL DEFAULT 0,
	lines_removed INTEGER NOT NULL DEFAULT 0,
	patch_tokens INTEGER NOT NULL DEFAULT 0,
	gonka_usd REAL NOT NULL DEFAULT 0,
	attempts INTEGER NOT NULL DEFAULT 0,
	check_name TEXT NOT NULL DEFAULT '',
	check_passed INTEGER,
	reason TEXT NOT NULL DEFAULT '',
	exec_raw REAL,
	ds_raw REAL,
	ds_ok INTEGER,
	outcome INTEGER,
	worktree TEXT NOT NULL DEFAULT '',
	decided_by TEXT NOT NULL DEFAULT '',
	base_sha TEXT NOT NULL DEFAULT '{}',
	diff_check TEXT NOT NULL DEFAULT '{}',
	type TEXT NOT NULL DEFAULT '',
	explore INTEGER NOT NULL DEFAULT 0,
	reply_json TEXT NOT NULL DEFAULT '',
	model_failed INTEGER NOT NULL DEFAULT 0,
	applied_head TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS routes (
	change_id TEXT PRIMARY KEY,
	ts INTEGER NOT NULL,
	type TEXT NOT NULL DEFAULT '',
	size_class TEXT NOT NULL DEFAULT '',
	check_name TEXT NOT NULL DEFAULT '',
	q REAL,
	q_star REAL,
	r REAL,
	cx_pred REAL,
	cx_actual REAL,
	h REAL,
	cg REAL,
	L REAL,
	decision TEXT NOT NULL,
	explore INTEGER NOT NULL DEFAULT 0,
	route_raw REAL,
	route_ok INTEGER,
	features TEXT NOT NULL DEFAULT '[]'
))",
    R"(CREATE TABLE IF NOT EXISTS checks (
	id TEXT PRIMARY KEY,
	task_id TEXT NOT NULL DEFAULT '',
	ts INTEGER NOT NULL,
	check_name TEXT NOT NULL,
	passed INTEGER NOT NULL,
	raw_tokens INTEGER NOT NULL DEFAULT 0,
	out_tokens INTEGER NOT NULL DEFAULT 0,
	call_tokens INTEGER NOT NULL DEFAULT 0,
	belief_mnat INTEGER,
	log_path TEXT NOT NULL DEFAULT '',
	gonka_usd REAL NOT NULL DEFAULT 0,
	worktree TEXT NOT NULL DEFAULT '',
	gate_note TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS gate_cache (
	key TEXT PRIMARY KEY,
	task_id TEXT NOT NULL DEFAULT '',
	ts INTEGER NOT NULL,
	done_ts INTEGER,
	status TEXT NOT NULL,
	raw REAL,
	usd REAL NOT NULL DEFAULT 0,
	note TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS observations (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	task_id TEXT NOT NULL,
	ts INTEGER NOT NULL,
	verdict TEXT NOT NULL,
	kind TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS host_usage (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	task_id TEXT NOT NULL,
	ts INTEGER NOT NULL,
	client TEXT NOT NULL,
	model TEXT NOT NULL DEFAULT '',
	msg_id TEXT NOT NULL,
	in_tok INTEGER NOT NULL DEFAULT 0,
	out_tok INTEGER NOT NULL DEFAULT 0,
	cache_read INTEGER NOT NULL DEFAULT 0,
	cache_write INTEGER NOT NULL DEFAULT 0,
	source TEXT NOT NULL DEFAULT '',
	UNIQUE(task_id, client, msg_id)
))",
    R"(CREATE TABLE IF NOT EXISTS host_reads (
	id TEXT PRIMARY KEY,
	task_id TEXT NOT NULL,
	ts INTEGER NOT NULL,
	path TEXT NOT NULL,
	tokens INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS tool_calls (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	ref TEXT NOT NULL DEFAULT '',
	tool TEXT NOT NULL,
	ts INTEGER NOT NULL,
	call_tokens INTEGER NOT NULL DEFAULT 0,
	result_tokens INTEGER NOT NULL DEFAULT 0
))",
};

// These must run after kTables, because each index names a table created there. Each covers the
// task_id or ref column of one table.
inline constexpr std::array<const char*, 4> kIndexes = {
    "CREATE INDEX IF NOT EXISTS changes_task ON changes(task_id)",
    "CREATE INDEX IF NOT EXISTS checks_task ON checks(task_id)",
    "CREATE INDEX IF NOT EXISTS usage_task ON host_usage(task_id)",
    "CREATE INDEX IF NOT EXISTS calls_ref ON tool_calls(ref)",
};

// Columns added to a table after it first shipped: a journal made before
// gets them on its next open, and older programs read it as before.
struct AddedColumn {
    // Name of a table from kTables that receives the column.
    const char* table;
    // The tasks statement in kTables has no note column, so new journals and old ones alike get it
    // only through this list.
    const char* column;
    // The column's type and constraints as SQL text. A NOT NULL column added to a table that
    // already has rows needs a default for those rows, which is why this one has DEFAULT ''.
    const char* definition;
};
// The entries are applied in array order.
inline constexpr std::array<AddedColumn, 1> kAddedColumns = {
    // Why a task's git views failed; its line counts are unknown when set.
    AddedColumn{"tasks", "note", "TEXT NOT NULL DEFAULT ''"},
};

inline constexpr int kSchemaVersion = 1;

}  // namespace kov::journal
