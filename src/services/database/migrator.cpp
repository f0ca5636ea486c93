#include "services/database/migrator.h"

#include "core/error.h"
#include "core/paths.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#ifndef QUILLORA_MIGRATIONS_DIR
#error "QUILLORA_MIGRATIONS_DIR must name the program's migration folder"
#endif

namespace quillora::database {

namespace fs = std::filesystem;

namespace {

constexpr const char* BOOTSTRAP_STATEMENT =
    "CREATE TABLE IF NOT EXISTS _schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "applied_at TEXT NOT NULL DEFAULT (datetime('now')))";

// The first migration creates `brains`; a database that has that table was
// built before the ledger existed and counts as holding version 1.
constexpr const char* INITIAL_MIGRATION_NAME = "001_initial.sql";
constexpr std::int64_t INITIAL_VERSION = 1;

constexpr const char* MIGRATION_SUFFIX = ".sql";

fs::path shipped_migrations_dir() {
    const fs::path own = QUILLORA_MIGRATIONS_DIR;
    std::error_code error;
    if (fs::exists(own, error)) return own;
    return paths::executable_dir() / "db" / "migrations";
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Python's str.split(): words between runs of white space.
std::vector<std::string> split_words(std::string_view statement) {
    std::vector<std::string> words;
    std::u32string word;
    for (const char32_t c : text::to_code_points(statement)) {
        if (text::is_space(c)) {
            if (!word.empty()) words.push_back(text::from_code_points(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(text::from_code_points(word));
    return words;
}

// The word after the first word that reads `keyword` in upper case.
std::string word_after(const std::vector<std::string>& words, std::string_view keyword, const std::string& statement) {
    const auto found =
        std::find_if(words.begin(), words.end(), [&](const std::string& word) { return upper_ascii(word) == keyword; });
    if (found == words.end() || found + 1 == words.end()) {
        throw ValueError("no word follows " + std::string(keyword) + " in the migration statement: " + statement);
    }
    return *(found + 1);
}

// The decimal number before the first "_" of a migration file name.
std::int64_t file_version(const std::string& name) {
    const std::string digits = name.substr(0, name.find('_'));
    std::int64_t version = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw ValueError("migration file name does not start with a version number and '_': " + name);
    }
    return version;
}

std::string read_utf8_file(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw Error("cannot read migration file " + file.string());
    std::ostringstream content;
    content << stream.rdbuf();
    if (stream.bad()) throw Error("cannot read migration file " + file.string());
    std::string text = std::move(content).str();
    if (!text::is_valid_utf8(text)) throw ValueError("migration file is not UTF-8 text: " + file.string());
    return text;
}

// The text with every "--" line comment and "/* */" block comment taken out,
// so that neither a ";" nor a word inside a comment reaches the statements.
// Quoted texts and names are kept as written: a "--" inside them is no
// comment. A block comment becomes one blank, as the engine reads it; a line
// comment keeps its line feed.
std::string without_sql_comments(std::string_view sql) {
    std::string kept;
    kept.reserve(sql.size());
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A doubled quote inside closes and reopens, which keeps it whole.
            const char close = c == '[' ? ']' : c;
            const std::size_t end = sql.find(close, i + 1);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
            kept.append(sql.substr(i, stop - i));
            i = stop;
        } else if (sql.substr(i, 2) == "--") {
            const std::size_t end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end;
        } else if (sql.substr(i, 2) == "/*") {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
            kept += ' ';
        } else {
            kept += c;
            ++i;
        }
    }
    return kept;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Migrator::Migrator(Connection& conn) : Migrator(conn, shipped_migrations_dir()) {}

Migrator::Migrator(Connection& conn, fs::path migrations_dir)
    : conn_(conn), migrations_dir_(std::move(migrations_dir)) {}

void Migrator::run() {
    // One transaction for the whole run, each file inside it under a
    // savepoint with its ledger row: a first start writes the new file once,
    // not once per migration, and a file that fails is rolled back alone
    // while the files before it are kept.
    std::exception_ptr file_failure;
    try {
        conn_.run([&](Operation& op) {
            const std::set<std::int64_t> applied = read_ledger(op);
            try {
                for (const std::string& name : migration_file_names()) {
                    const std::int64_t version = file_version(name);
                    if (applied.contains(version)) continue;
                    apply_file(op, migrations_dir_ / name, version);
                }
            } catch (...) {
                // Thrown once what was applied before is kept.
                file_failure = std::current_exception();
            }
        });
    } catch (...) {
        // The engine itself ended the transaction when the file failed (a full
        // disk): the file's failure says why, not the commit's.
        if (!file_failure) throw;
    }
    if (file_failure) std::rethrow_exception(file_failure);
}

std::set<std::int64_t> Migrator::read_ledger(Operation& op) {
    op.execute(BOOTSTRAP_STATEMENT);
    const bool has_brains =
        op.execute("SELECT name FROM sqlite_master WHERE type='table' AND name='brains'").fetch_one().has_value();
    std::set<std::int64_t> versions;
    for (const Row& row : op.execute("SELECT version FROM _schema_migrations").fetch_all()) {
        versions.insert(row[0].as_integer());
    }
    if (has_brains && !versions.contains(INITIAL_VERSION)) {
        op.execute("INSERT INTO _schema_migrations (version, name) VALUES (1, ?)", {INITIAL_MIGRATION_NAME});
        versions.insert(INITIAL_VERSION);
    }
    return versions;
}

std::vector<std::string> Migrator::migration_file_names() const {
    std::error_code error;
    if (!fs::is_directory(migrations_dir_, error)) {
        throw Error("the migration folder does not exist: " + migrations_dir_.string());
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(migrations_dir_)) {
        std::string name = entry.path().filename().string();
        if (ends_with(name, MIGRATION_SUFFIX)) names.push_back(std::move(name));
    }
    // Byte order of UTF-8 is code-point order: 10_a.sql sorts before 2_b.sql.
    std::sort(names.begin(), names.end());
    return names;
}

void Migrator::apply_file(Operation& op, const fs::path& file, std::int64_t version) {
    const std::string text = without_sql_comments(read_utf8_file(file));
    op.execute("SAVEPOINT migration_file");
    try {
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find(';', start), text.size());
            const std::string statement = text::strip(std::string_view(text).substr(start, end - start));
            if (!statement.empty()) execute_statement(op, statement);
            start = end + 1;
        }
        op.execute("INSERT INTO _schema_migrations (version, name) VALUES (?, ?)", {version, file.filename().string()});
        op.execute("RELEASE migration_file");
    } catch (...) {
        try {
            op.execute("ROLLBACK TO migration_file");
            op.execute("RELEASE migration_file");
        } catch (const Error&) {
            // No savepoint is left when the engine ended the transaction itself.
        }
        throw;
    }
}

void Migrator::execute_statement(Operation& op, const std::string& statement) {
    const std::string upper = upper_ascii(statement);
    if (upper.find("ALTER") != std::string::npos && upper.find("ADD COLUMN") != std::string::npos) {
        const std::vector<std::string> words = split_words(statement);
        const std::string table = word_after(words, "TABLE", statement);
        const std::string column = word_after(words, "COLUMN", statement);
        if (has_column(op, table, column)) return;
    }
    op.execute(statement);
}

// The table name is bound, never written into the statement.
bool Migrator::has_column(Operation& op, const std::string& table, const std::string& column) {
    for (const Row& row : op.execute("SELECT * FROM pragma_table_info(?)", {table}).fetch_all()) {
        if (row[1].kind() == Value::Kind::Text && row[1].as_text() == column) return true;
    }
    return false;
}

}  // namespace quillora::database
