// The words that start a statement on some engine, and the statement word that a caller's first word misspells
// when it is none of them. No Python surface.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::retrieval::statement_words {

// Every word that starts a statement on PostgreSQL 15, MySQL 8, MariaDB or SQLite (the engines whose readings the
// check takes), or on SQL Server (whose statement words the tsql setting already holds the check to): what a
// misspelt first word may be read as, since these are the engines whose statements the check can type, and which
// is never misspelt itself (each engine's own list of keywords is held to it by the real-engine test). MariaDB's
// compound statements (IF, CASE, LOOP, REPEAT, WHILE, FOR), which it runs at top level, and the statements of
// routines (DECLARE, LEAVE, ITERATE, RETURN) count. Sorted.
inline constexpr std::string_view statement_words[] = {
    "ABORT",    "ALTER",    "ANALYSE",    "ANALYZE",     "ATTACH",    "BACKUP",    "BEGIN",      "BINLOG",
    "BREAK",    "BULK",     "CACHE",      "CALL",        "CASE",      "CHANGE",    "CHECK",      "CHECKPOINT",
    "CHECKSUM", "CLONE",    "CLOSE",      "CLUSTER",     "COMMENT",   "COMMIT",    "CONTINUE",   "COPY",
    "CREATE",   "DBCC",     "DEALLOCATE", "DECLARE",     "DELETE",    "DENY",      "DESC",       "DESCRIBE",
    "DETACH",   "DISABLE",  "DISCARD",    "DO",          "DROP",      "ELSE",      "ENABLE",     "END",
    "EXEC",     "EXECUTE",  "EXPLAIN",    "FETCH",       "FLUSH",     "FOR",       "GET",        "GOTO",
    "GRANT",    "HANDLER",  "HELP",       "IF",          "IMPORT",    "INSERT",    "INSTALL",    "ITERATE",
    "KILL",     "LEAVE",    "LISTEN",     "LOAD",        "LOCK",      "LOOP",      "MERGE",      "MOVE",
    "NOTIFY",   "OPEN",     "OPTIMIZE",   "PRAGMA",      "PREPARE",   "PRINT",     "PURGE",      "RAISERROR",
    "READTEXT", "REASSIGN", "RECEIVE",    "RECONFIGURE", "REFRESH",   "REINDEX",   "RELEASE",    "RENAME",
    "REPAIR",   "REPEAT",   "REPLACE",    "RESET",       "RESIGNAL",  "RESTART",   "RESTORE",    "RETURN",
    "REVERT",   "REVOKE",   "ROLLBACK",   "SAVE",        "SAVEPOINT", "SECURITY",  "SELECT",     "SEND",
    "SET",      "SETUSER",  "SHOW",       "SHUTDOWN",    "SIGNAL",    "START",     "STOP",       "TABLE",
    "THROW",    "TRUNCATE", "UNINSTALL",  "UNLISTEN",    "UNLOCK",    "UPDATE",    "UPDATETEXT", "USE",
    "VACUUM",   "VALUES",   "WAITFOR",    "WHILE",       "WITH",      "WRITETEXT", "XA",
};

// Words that start a statement only on engines the check does not read, among them those of sqlglot's other
// dialects (DuckDB's FROM-first queries and PIVOT, Snowflake's stage commands and UNDROP, Teradata's SEL, INS, UPD
// and DEL, Redshift's and Athena's UNLOAD, ClickHouse's SYSTEM, BigQuery's ASSERT and EXPORT) and CockroachDB's
// UPSERT. Such a word is no misspelling, but no word is read as one of them: the check cannot type what they start.
// Sorted.
inline constexpr std::string_view other_engines_words[] = {
    "ADD",        "ADMIN",       "ASSERT",   "ASSOCIATE", "AUDIT",        "CANCEL",     "CLEAR",     "COLLECT",
    "CONNECT",    "CONVERT",     "DATABASE", "DEL",       "DISASSOCIATE", "DISCONNECT", "ELSEIF",    "EXCEPTION",
    "EXCHANGE",   "EXISTS",      "EXPORT",   "FLASHBACK", "FORCE",        "FROM",       "FSCK",      "GENERATE",
    "GO",         "INS",         "LIST",     "LOCKING",   "LS",           "MSCK",       "NOAUDIT",   "PAUSE",
    "PIVOT",      "PIVOT_WIDER", "PRELOAD",  "PUT",       "RAISE",        "RECOMPRESS", "RECOVER",   "REMOVE",
    "REORGANIZE", "RESUME",      "RM",       "SEL",       "SUBMIT",       "SUBSCRIBE",  "SUMMARIZE", "SYNC",
    "SYSTEM",     "UNCACHE",     "UNDROP",   "UNLOAD",    "UNPIVOT",      "UNSET",      "UPD",       "UPSERT",
    "USING",      "WATCH",
};

// A word longer than this by more than `most_edits` letters misspells none of them.
constexpr size_t longest_word = [] {
    size_t longest = 0;
    for (std::string_view word : statement_words) longest = std::max(longest, word.size());
    return longest;
}();

// Shorter words are not read as misspellings: three letters tell too little (`FOO` is one edit from FOR, two from
// DO).
constexpr size_t fewest_letters = 4;
constexpr size_t most_edits = 2;

namespace detail {

// The word's code point `c` in capitals where it is an ASCII letter: every engine's keywords are ASCII and read
// without case.
constexpr char32_t capital(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// The edits from `word` (code points) to `target` (capitals): inserting, deleting or replacing a character, or
// swapping two adjacent ones (`SLEECT`, `UDPATE`, as typing swaps them), each one edit, and no character edited
// twice (the optimal string alignment distance). Anything beyond `most_edits` is `most_edits + 1`.
template <class Word> size_t edits(const Word &word, std::string_view target) {
    size_t n = word.size(), m = target.size();
    if ((n > m ? n - m : m - n) > most_edits) return most_edits + 1;
    constexpr size_t longest = 32;
    if (n >= longest || m >= longest) return most_edits + 1;
    // Three rows of the table: two before this one, for a swap.
    std::array<std::array<size_t, longest + 1>, 3> rows{};
    for (size_t j = 0; j <= m; ++j) rows[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        auto &row = rows[i % 3];
        const auto &above = rows[(i + 2) % 3];
        const auto &twice = rows[(i + 1) % 3];
        row[0] = i;
        size_t least = row[0];
        char32_t c = capital(word[i - 1]);
        for (size_t j = 1; j <= m; ++j) {
            char32_t t = char32_t(static_cast<unsigned char>(target[j - 1]));
            size_t cost = c == t ? 0 : 1;
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
            if (i > 1 && j > 1 && c == char32_t(static_cast<unsigned char>(target[j - 2])) && capital(word[i - 2]) == t)
                row[j] = std::min(row[j], twice[j - 2] + 1);
            least = std::min(least, row[j]);
        }
        if (least > most_edits) return most_edits + 1;
    }
    return std::min(rows[n % 3][m], most_edits + 1);
}

template <class Word> bool is(const Word &word, std::string_view known) {
    if (word.size() != known.size()) return false;
    for (size_t i = 0; i < known.size(); ++i)
        if (capital(word[i]) != char32_t(static_cast<unsigned char>(known[i]))) return false;
    return true;
}

}  // namespace detail

// Whether some engine starts a statement with `word` (any case).
template <class Word> bool known(const Word &word) {
    for (std::string_view list : statement_words)
        if (detail::is(word, list)) return true;
    for (std::string_view list : other_engines_words)
        if (detail::is(word, list)) return true;
    return false;
}

// The statement word that `word` (code points, any case) misspells: the one nearest to it, where that is at most
// `most_edits` edits away and no other is as near, for a word of at least `fewest_letters` code points that no
// engine starts a statement with. Empty otherwise. `DELET` is one edit from DELETE and two from SELECT: DELETE.
template <class Word> std::string_view misspelt(const Word &word) {
    if (word.size() < fewest_letters || known(word)) return {};
    std::string_view nearest;
    size_t least = most_edits + 1;
    bool tied = false;
    for (std::string_view candidate : statement_words) {
        size_t distance = detail::edits(word, candidate);
        if (distance < least) {
            least = distance;
            nearest = candidate;
            tied = false;
        } else if (distance == least) {
            tied = true;
        }
    }
    return least <= most_edits && !tied ? nearest : std::string_view();
}

// `word` with the full-width forms of ASCII characters (U+FF01 to U+FF5E, which East Asian input methods type) as
// the ASCII characters they stand for: no engine reads `ＤＥＬＥＴＥ` as DELETE, but its writer meant it.
template <class Word> std::u32string as_typed(const Word &word) {
    std::u32string plain;
    for (size_t i = 0; i < word.size(); ++i) {
        char32_t c = char32_t(word[i]);
        plain.push_back(c >= 0xFF01 && c <= 0xFF5E ? c - 0xFEE0 : c);
    }
    return plain;
}

// The statement word that `word` stands for where no engine reads it as one: the word its full-width letters spell
// (as_typed), or the one it misspells. Empty otherwise.
template <class Word> std::string_view meant(const Word &word) {
    std::u32string plain = as_typed(word);
    bool folded = false;
    for (size_t i = 0; i < word.size(); ++i) folded = folded || char32_t(word[i]) != plain[i];
    if (folded)
        for (std::string_view candidate : statement_words)
            if (detail::is(plain, candidate)) return candidate;
    return misspelt(plain);
}

// The statement words at most `most_edits` edits from `word` that start with its first letter where `read_as`
// (what `word` misspells) does not, nearest first. People seldom mistype a word's first letter, so such a word is as
// likely what its writer meant: `SELETE` is one edit from DELETE and two from SELECT, and may be either.
template <class Word> std::vector<std::string_view> first_letter_rivals(const Word &word, std::string_view read_as) {
    std::vector<std::string_view> found;
    if (word.empty() || read_as.empty() || detail::capital(word[0]) == char32_t(read_as[0])) return found;
    for (size_t distance = 1; distance <= most_edits; ++distance)
        for (std::string_view candidate : statement_words)
            if (char32_t(candidate[0]) == detail::capital(word[0]) && detail::edits(word, candidate) == distance)
                found.push_back(candidate);
    return found;
}

}  // namespace vorn::retrieval::statement_words
