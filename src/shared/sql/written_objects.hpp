// What a statement writes, read from the tokens of one engine's own cut of the text (statement_forms.hpp): every
// table, view, index, sequence and schema (or database) it writes, alters, drops, truncates, renames (the old name
// and the new one) or creates, its own statement and every write nested in it (PostgreSQL's data-modifying CTEs, a
// CREATE TABLE ... AS WITH d AS (DELETE ...)); what CREATE makes that acts beyond the new object (TEMPORARY, which
// hides a table of the same name for the session, INHERITS and PARTITION OF, which add rows to what reads of the
// parent see, LIKE, and a cascading foreign key); and whether each UPDATE and DELETE has a WHERE of its own. A
// repair of a change may write only the objects its caller's text names, as the engine compares names, or a
// misspelling of one: the names a caller's text holds, and the comparison, are here too. Where an object should
// stand and the reader cannot read one, it says so and guesses nothing. Linear in the number of tokens. No Python
// surface.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/sql/sql_names.hpp"
#include "shared/sql/statement_forms.hpp"

namespace vorn::retrieval::written_objects {

using sql_names::EngineBit;
using sql_names::Name;

struct Span {
    size_t begin = 0, end = 0;  // code points of the text
};

enum class ObjectKind : uint8_t { table, view, index, sequence, schema };
constexpr std::array<const char *, 5> object_kinds = {"table", "view", "index", "sequence", "schema"};

// What the statement does to an object, for messages.
enum class Action : uint8_t { writes, creates, alters, drops, truncates, renames, renames_to, moves_into, comments };
constexpr std::array<const char *, 9> actions = {"writes to", "creates",    "alters",     "drops",      "truncates",
                                                 "renames",   "renames to", "moves into", "comments on"};

// An object a statement writes: its name as the text qualifies it (schema or database first), each part as written.
// PostgreSQL's ALTER TABLE and ALTER INDEX ... RENAME rename whatever relation has the name they give (a table
// by ALTER INDEX chunks RENAME TO ...), so the kind is what the statement says, and the name is what counts.
struct Object {
    std::vector<Name> parts;
    Span at;
    ObjectKind kind = ObjectKind::table;
    Action action = Action::writes;
};

// What a CREATE makes that acts beyond the object it creates, each where it first stands.
struct CreateKinds {
    // TEMPORARY or TEMP, or a name in the session's temporary schema (PostgreSQL's pg_temp, SQLite's temp): the new
    // object hides one of the same name for the session (CREATE TEMPORARY TABLE chunks: reads of chunks see none of
    // its rows).
    std::optional<Span> temporary;
    // INHERITS (parent) or PARTITION OF parent: reads of the parent see the new table's rows too.
    std::optional<Span> inherits;
    // LIKE t, PostgreSQL's (LIKE t ...) and MySQL's CREATE TABLE x LIKE t: a copy of another table's definition.
    std::optional<Span> like;
    // A foreign key whose ON DELETE or ON UPDATE is CASCADE, SET NULL or SET DEFAULT: a change of the referenced
    // table changes the new table's rows.
    std::optional<Span> cascading;
};

// An UPDATE or DELETE the statement holds, the statement's own or nested, and whether it has a WHERE of its own (at
// its own depth, not a subquery's).
struct RowChange {
    bool update = false;  // UPDATE, else DELETE
    Span at;              // its head word
    bool where = false;
};

struct Written {
    std::vector<Object> objects;  // in the order the text names them
    CreateKinds create;
    std::vector<RowChange> row_changes;
    // The first place where an object should stand and the reader reads none (or a statement whose objects it does
    // not read: CREATE FUNCTION, a schema's elements, COPY, ...): what the statement writes is then not known.
    std::optional<Span> unknown;
};

namespace detail {

using statement_forms::detail::Token;
using statement_forms::detail::TokenKind;

template <size_t N> bool among(const std::string &word, const std::array<const char *, N> &words) {
    for (const char *candidate : words)
        if (word == candidate) return true;
    return false;
}

// Words that end a table's reference in a FROM, USING or UPDATE list where an alias could stand: a word after a
// table's name that is none of these is its alias.
constexpr std::array<const char *, 31> reference_words = {
    "AS",     "ON",    "USING",   "JOIN",          "INNER",   "LEFT",  "RIGHT",     "FULL",
    "OUTER",  "CROSS", "NATURAL", "STRAIGHT_JOIN", "SET",     "WHERE", "PARTITION", "USE",
    "IGNORE", "FORCE", "INDEXED", "NOT",           "ORDER",   "LIMIT", "RETURNING", "TABLESAMPLE",
    "WINDOW", "GROUP", "HAVING",  "FOR",           "LATERAL", "FROM",  "OUTPUT",
};
// Words that join two table references.
constexpr std::array<const char *, 9> join_words = {"JOIN",  "INNER",   "LEFT",          "RIGHT", "FULL",
                                                    "OUTER", "NATURAL", "STRAIGHT_JOIN", "CROSS"};

template <class Text> class Reader {
public:
    Reader(const Text &text, const std::vector<Token> &tokens, EngineBit engine)
        : text_(text), tokens_(tokens), engine_(engine) {
        size_ = tokens_.size();
        while (size_ > 0 && is_mark(size_ - 1, U';')) --size_;  // the statement's own separator
        // Parentheses and brackets (an array's), each closed by its own kind.
        closing_.assign(size_, npos);
        std::vector<size_t> open;
        for (size_t i = 0; i < size_; ++i) {
            if (opens(i)) {
                open.push_back(i);
            } else if (is_mark(i, U')') || is_mark(i, U']')) {
                char32_t opener = tokens_[i].mark == U')' ? U'(' : U'[';
                while (!open.empty() && tokens_[open.back()].mark != opener) open.pop_back();
                if (open.empty()) continue;
                closing_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    Written read() {
        std::vector<bool> read(size_, false);
        size_t head = opened(0);
        if (is_word(head, "WITH")) head = past_with(head);
        if (head == npos) {
            unknown(opened(0));
        } else if (head >= size_) {
            unknown(0);
        } else {
            read[head] = true;
            statement(head, size_, true);
        }
        // Every statement standing after `(`: a CTE body, a parenthesized or nested statement.
        for (size_t i = 0; i < size_; ++i) {
            if (!is_mark(i, U'(') || (i > 0 && is_mark(i - 1, U'('))) continue;
            size_t at = opened(i);
            if (is_word(at, "WITH")) at = past_with(at);
            if (at == npos) {
                unknown(opened(i));
                continue;
            }
            if (at >= size_ || read[at] || !nested_write(at)) continue;
            read[at] = true;
            // The statement ends where the parenthesis right before its head (or its WITH) closes.
            size_t open = opened(i) - 1;
            statement(at, closing_[open] == npos ? size_ : closing_[open], false);
        }
        // In the order the text writes them, for messages that name the first.
        std::stable_sort(written_.objects.begin(), written_.objects.end(),
                         [](const Object &a, const Object &b) { return a.at.begin < b.at.begin; });
        std::stable_sort(written_.row_changes.begin(), written_.row_changes.end(),
                         [](const RowChange &a, const RowChange &b) { return a.at.begin < b.at.begin; });
        return std::move(written_);
    }

private:
    static constexpr size_t npos = size_t(-1);

    // --- tokens

    bool is_mark(size_t i, char32_t mark) const {
        return i < size_ && tokens_[i].kind == TokenKind::mark && tokens_[i].mark == mark;
    }
    bool is_word(size_t i, const char *word) const {
        return i < size_ && tokens_[i].kind == TokenKind::word && tokens_[i].upper == word;
    }
    bool is_word(size_t i) const { return i < size_ && tokens_[i].kind == TokenKind::word; }
    bool is_name(size_t i) const {
        return i < size_ && (tokens_[i].kind == TokenKind::word || tokens_[i].kind == TokenKind::quoted);
    }
    template <size_t N> bool is_among(size_t i, const std::array<const char *, N> &words) const {
        return is_word(i) && among(tokens_[i].upper, words);
    }
    bool opens(size_t i) const { return is_mark(i, U'(') || is_mark(i, U'['); }
    // Past the parentheses or brackets opened at `i`; the end where they never close.
    size_t past(size_t i) const { return closing_[i] == npos ? size_ : closing_[i] + 1; }
    // The next token at the depth of `i`.
    size_t next(size_t i) const { return opens(i) ? past(i) : i + 1; }
    // The first token from `i` on that opens no parenthesis.
    size_t opened(size_t i) const {
        while (is_mark(i, U'(')) ++i;
        return i;
    }
    size_t skip_if_exists(size_t i) const {
        if (is_word(i, "IF") && is_word(i + 1, "EXISTS")) return i + 2;
        if (is_word(i, "IF") && is_word(i + 1, "NOT") && is_word(i + 2, "EXISTS")) return i + 3;
        return i;
    }
    // A quoted name that PostgreSQL reads with escapes (U&"...") may name its escape character after it.
    size_t past_part(size_t i) const {
        ++i;
        if (is_word(i, "UESCAPE") && i + 1 < size_ && tokens_[i + 1].kind == TokenKind::quoted) i += 2;
        return i;
    }
    // Past a name, qualified or not, from `i`; zero where none stands there.
    size_t past_name(size_t i, size_t limit) const {
        if (i >= limit || !is_name(i)) return 0;
        i = past_part(i);
        while (i + 1 < limit && is_mark(i, U'.') && is_name(i + 1)) i = past_part(i + 1);
        return i;
    }
    std::vector<Name> parts(size_t begin, size_t end) const {
        std::vector<Name> found;
        for (size_t k = begin; k < end; ++k)
            if (is_name(k) && !(k > begin && is_word(k, "UESCAPE")) && !(k > begin + 1 && is_word(k - 1, "UESCAPE")))
                found.push_back(sql_names::read_name(text_, tokens_, k, size_));
        return found;
    }
    Span span(size_t begin, size_t end) const { return {tokens_[begin].begin, tokens_[end - 1].end}; }

    // --- what is found

    // Records the name from `i` as an object; past it, or zero where no name stands there (which is recorded).
    size_t object(size_t i, size_t limit, ObjectKind kind, Action action) {
        size_t end = past_name(i, limit);
        if (!end) {
            unknown(i);
            return 0;
        }
        written_.objects.push_back({parts(i, end), span(i, end), kind, action});
        return end;
    }
    void unknown(size_t i) {
        if (written_.unknown) return;
        if (size_ == 0) {
            written_.unknown = Span{};
            return;
        }
        size_t at = std::min(i, size_ - 1);
        written_.unknown = Span{tokens_[at].begin, tokens_[at].end};
    }
    void flag(std::optional<Span> &found, size_t begin, size_t end) {
        if (!found) found = span(begin, end);
    }

    // --- statements

    // Whether the word at `i` heads a write where a statement stands after `(`: INSERT( and REPLACE( are MySQL's
    // and SQLite's functions.
    bool nested_write(size_t i) const {
        if (is_word(i, "INSERT") || is_word(i, "REPLACE")) return !is_mark(i + 1, U'(');
        return is_word(i, "UPDATE") || is_word(i, "DELETE") || is_word(i, "MERGE");
    }

    // The statement headed at `head`, which ends at `limit`; `top`: the text's own statement, which may be a
    // schema change.
    void statement(size_t head, size_t limit, bool top) {
        const std::string &word = tokens_[head].kind == TokenKind::word ? tokens_[head].upper : empty_;
        if (word == "INSERT" || word == "REPLACE") return insert(head, limit);
        if (word == "UPDATE" || word == "DELETE") {
            row_change(head, limit);
            return word == "UPDATE" ? update(head, limit) : delete_(head, limit);
        }
        if (word == "MERGE") return merge(head, limit);
        if (!top) return;
        if (statement_forms::query_head(word)) return;  // what it holds after `(` is read as nested
        if (word == "TRUNCATE") return truncate(head, limit);
        if (word == "DROP") return drop(head, limit);
        if (word == "CREATE") return create(head, limit);
        if (word == "ALTER") return alter(head, limit);
        if (word == "RENAME") return rename(head, limit);
        if (word == "COMMENT") return comment(head, limit);
        unknown(head);  // COPY, LOAD, CALL, ...: what they write is not read here
    }

    void row_change(size_t head, size_t limit) {
        RowChange change{is_word(head, "UPDATE"), span(head, head + 1), false};
        for (size_t k = head + 1; k < limit && !change.where; k = next(k)) change.where = is_word(k, "WHERE");
        written_.row_changes.push_back(change);
    }

    // INSERT [OR x] [LOW_PRIORITY | DELAYED | HIGH_PRIORITY] [IGNORE] [INTO] t ...; REPLACE alike. MySQL and
    // MariaDB take the table without INTO.
    void insert(size_t head, size_t limit) {
        size_t i = head + 1;
        while (true) {
            if (is_word(i, "OR") && is_word(i + 1)) i += 2;
            else if (is_word(i, "LOW_PRIORITY") || is_word(i, "DELAYED") || is_word(i, "HIGH_PRIORITY") ||
                     is_word(i, "IGNORE"))
                ++i;
            else break;
        }
        if (is_word(i, "INTO")) ++i;
        object(i, limit, ObjectKind::table, Action::writes);
    }

    // MERGE INTO [ONLY] t ...: what it merges into; what it merges from is read.
    void merge(size_t head, size_t limit) {
        size_t i = head + 1;
        if (!is_word(i, "INTO")) return unknown(i);
        ++i;
        if (is_word(i, "ONLY")) ++i;
        object(i, limit, ObjectKind::table, Action::writes);
    }

    // A table's reference in a FROM, USING or UPDATE list: its name and its alias.
    struct Reference {
        size_t begin, end;  // its name's tokens
        std::optional<Name> alias;
    };

    // The table references from `i` to the first of `stops` at this depth (or `limit`): names, with their aliases,
    // joined by `,` or JOIN, each joined with ON or USING (...), and those of a parenthesized join, whose tables are
    // written as any. A derived table (`(SELECT ...)`) is read, not written. Returns where the list ends, or npos
    // where a reference is unreadable (recorded). Parenthesized joins are counted, not recursed into, so that no
    // text can nest them past the stack.
    template <size_t N>
    size_t references(size_t i, size_t limit, const std::array<const char *, N> &stops, std::vector<Reference> &found) {
        bool item = true;  // a reference stands next
        size_t depth = 0;  // parenthesized joins open
        while (i < limit && !(depth == 0 && is_among(i, stops))) {
            if (item) {
                if (is_word(i, "LATERAL") || is_word(i, "ONLY")) ++i;
                if (is_mark(i, U'(')) {
                    size_t inner = opened(i);
                    if (is_word(inner, "SELECT") || is_word(inner, "WITH") || is_word(inner, "VALUES") ||
                        is_word(inner, "TABLE")) {
                        i = past(i);
                        item = false;
                    } else {
                        ++depth;
                        ++i;
                    }
                    continue;
                }
                size_t end = past_name(i, limit);
                if (!end) {
                    unknown(i);
                    return npos;
                }
                found.push_back({i, end, std::nullopt});
                i = end;
                if (is_mark(i, U'*')) ++i;                             // PostgreSQL's "and its children"
                if (is_mark(i, U'.') && is_mark(i + 1, U'*')) i += 2;  // MySQL's t.* in a DELETE's list
                if (is_word(i, "PARTITION") && opens(i + 1)) i = past(i + 1);
                if (is_word(i, "AS") && is_name(i + 1)) {
                    found.back().alias = sql_names::read_name(text_, tokens_, i + 1, size_);
                    i = past_part(i + 1);
                } else if (is_name(i) && !is_among(i, reference_words) && !is_among(i, stops)) {
                    found.back().alias = sql_names::read_name(text_, tokens_, i, size_);
                    i = past_part(i);
                }
                item = false;
                continue;
            }
            // Past the reference: its alias's columns, index hints, ON and USING, to the next reference.
            if (is_mark(i, U',')) {
                item = true;
                ++i;
            } else if (is_among(i, join_words) &&
                       !((is_word(i, "LEFT") || is_word(i, "RIGHT")) && is_mark(i + 1, U'('))) {  // functions
                while (is_among(i, join_words)) ++i;
                item = true;
            } else if (depth > 0 && is_mark(i, U')')) {
                --depth;
                ++i;
            } else {
                i = next(i);
            }
        }
        return i;
    }

    // The tables that MySQL's multi-table DELETE names in its list (`targets`), each a table or the alias of one
    // in its FROM or USING list (`from`): the table an alias stands for, else the name itself. MariaDB matches
    // aliases as written.
    void delete_targets(const std::vector<Reference> &targets, const std::vector<Reference> &from, size_t limit) {
        std::unordered_map<std::string, std::vector<size_t>> aliases;
        if (engine_ == sql_names::mysql)
            for (size_t k = 0; k < from.size(); ++k)
                if (from[k].alias) aliases[from[k].alias->text].push_back(k);
        for (const Reference &target : targets) {
            auto found = target.end == target.begin + 1
                             ? aliases.find(sql_names::read_name(text_, tokens_, target.begin, size_).text)
                             : aliases.end();
            if (found == aliases.end()) {
                object(target.begin, limit, ObjectKind::table, Action::writes);
                continue;
            }
            for (size_t k : found->second) object(from[k].begin, limit, ObjectKind::table, Action::writes);
        }
    }

    // UPDATE [LOW_PRIORITY] [IGNORE] [OR x] references SET ...: MySQL's list of references, joined or not, may write
    // every table it names; PostgreSQL's FROM list after SET is read.
    void update(size_t head, size_t limit) {
        size_t i = head + 1;
        while (true) {
            if (is_word(i, "OR") && is_word(i + 1)) i += 2;
            else if (is_word(i, "LOW_PRIORITY") || is_word(i, "IGNORE")) ++i;
            else break;
        }
        constexpr std::array<const char *, 1> stops = {"SET"};
        std::vector<Reference> found;
        if (references(i, limit, stops, found) == npos) return;
        if (found.empty()) return unknown(i);
        for (const Reference &reference : found) object(reference.begin, limit, ObjectKind::table, Action::writes);
    }

    // DELETE [LOW_PRIORITY] [QUICK] [IGNORE] FROM t ... [USING ...]: PostgreSQL's USING list is read; MySQL's DELETE
    // FROM t1, t2 USING ... and DELETE t1, t2 FROM ... write the tables (or aliases) they list.
    void delete_(size_t head, size_t limit) {
        size_t i = head + 1;
        while (is_word(i, "LOW_PRIORITY") || is_word(i, "QUICK") || is_word(i, "IGNORE")) ++i;
        constexpr std::array<const char *, 5> ends = {"WHERE", "ORDER", "LIMIT", "RETURNING", "USING"};
        constexpr std::array<const char *, 4> using_ends = {"WHERE", "ORDER", "LIMIT", "RETURNING"};
        std::vector<Reference> targets, from;
        if (is_word(i, "FROM")) {
            i = references(i + 1, limit, ends, targets);
            if (i == npos) return;
            if (targets.empty()) return unknown(i);
            if (is_word(i, "USING") && references(i + 1, limit, using_ends, from) == npos) return;
            if (from.empty()) {
                for (const Reference &target : targets) object(target.begin, limit, ObjectKind::table, Action::writes);
                return;
            }
            return delete_targets(targets, from, limit);
        }
        // MySQL: DELETE t1[.*], t2[.*] FROM references.
        constexpr std::array<const char *, 6> from_ends = {"FROM", "WHERE", "ORDER", "LIMIT", "RETURNING", "USING"};
        i = references(i, limit, from_ends, targets);
        if (i == npos) return;
        if (targets.empty() || !is_word(i, "FROM")) return unknown(i);
        if (references(i + 1, limit, using_ends, from) == npos) return;
        delete_targets(targets, from, limit);
    }

    // TRUNCATE [TABLE] [ONLY] t [*], ...
    void truncate(size_t head, size_t limit) {
        size_t i = head + 1;
        if (is_word(i, "TABLE")) ++i;
        while (true) {
            if (is_word(i, "ONLY")) ++i;
            if (!(i = object(i, limit, ObjectKind::table, Action::truncates))) return;
            if (is_mark(i, U'*')) ++i;
            if (!is_mark(i, U',')) return;
            ++i;
        }
    }

    // The kind of object that the words at `i` name (TABLE, VIEW, MATERIALIZED VIEW, INDEX, SEQUENCE, SCHEMA,
    // DATABASE), and past them; npos where they name another kind.
    size_t object_kind(size_t i, ObjectKind &kind) const {
        if (is_word(i, "TABLE")) kind = ObjectKind::table;
        else if (is_word(i, "VIEW")) kind = ObjectKind::view;
        else if (is_word(i, "MATERIALIZED") && is_word(i + 1, "VIEW")) {
            kind = ObjectKind::view;
            return i + 2;
        } else if (is_word(i, "INDEX")) kind = ObjectKind::index;
        else if (is_word(i, "SEQUENCE")) kind = ObjectKind::sequence;
        else if (is_word(i, "SCHEMA") || is_word(i, "DATABASE")) kind = ObjectKind::schema;
        else return npos;
        return i + 1;
    }

    // Names from `i`, separated by commas, each an object; past the last, or zero where one is unreadable.
    size_t object_list(size_t i, size_t limit, ObjectKind kind, Action action) {
        while (true) {
            if (!(i = object(i, limit, kind, action))) return 0;
            if (!is_mark(i, U',')) return i;
            ++i;
        }
    }

    // DROP [TEMPORARY] kind [CONCURRENTLY] [IF EXISTS] a, b ... [CASCADE]; MySQL's DROP INDEX i ON t alters t.
    void drop(size_t head, size_t limit) {
        size_t i = head + 1 + is_word(head + 1, "TEMPORARY");
        ObjectKind kind;
        size_t named = object_kind(i, kind);
        if (named == npos) return unknown(i);
        i = named;
        if (kind == ObjectKind::index && is_word(i, "CONCURRENTLY")) ++i;
        i = skip_if_exists(i);
        if (!(i = object_list(i, limit, kind, Action::drops))) return;
        if (kind == ObjectKind::index && is_word(i, "ON")) object(i + 1, limit, ObjectKind::table, Action::alters);
    }

    // MySQL's ALGORITHM = x, DEFINER = user and SQL SECURITY x before VIEW; past them.
    size_t view_options(size_t i) const {
        while (true) {
            if (is_word(i, "ALGORITHM") && is_mark(i + 1, U'=') && is_word(i + 2)) {
                i += 3;
            } else if (is_word(i, "DEFINER") && is_mark(i + 1, U'=') && is_name(i + 2)) {
                i += 3;
                if (is_mark(i, U'@') && is_name(i + 1)) i += 2;
                if (is_mark(i, U'(') && is_mark(i + 1, U')')) i += 2;  // CURRENT_USER()
            } else if (is_word(i, "SQL") && is_word(i + 1, "SECURITY") && is_word(i + 2)) {
                i += 3;
            } else {
                return i;
            }
        }
    }

    // Whether the object whose name stands from `begin` to `end` is in the session's temporary schema:
    // PostgreSQL's pg_temp (or pg_temp_N), SQLite's temp.
    bool temporary_schema(size_t begin, size_t end) const {
        if (end - begin < 3) return false;
        std::vector<Name> found = parts(begin, end);
        if (found.size() < 2) return false;
        if (engine_ == sql_names::postgres) {
            std::string schema = sql_names::matched(found[found.size() - 2], engine_);
            return schema == "pg_temp" || schema.starts_with("pg_temp_");
        }
        return engine_ == sql_names::sqlite && sql_names::matched(found[0], engine_) == "temp";
    }

    // CREATE [OR REPLACE] [TEMPORARY] ... kind [IF NOT EXISTS] name ...
    void create(size_t head, size_t limit) {
        size_t i = head + 1;
        while (true) {
            if (is_word(i, "OR") && is_word(i + 1, "REPLACE")) {
                i += 2;
            } else if (is_word(i, "TEMPORARY") || is_word(i, "TEMP")) {
                flag(written_.create.temporary, i, i + 1);
                ++i;
            } else if (is_word(i, "GLOBAL") || is_word(i, "LOCAL") || is_word(i, "UNLOGGED") || is_word(i, "VIRTUAL") ||
                       is_word(i, "UNIQUE") || is_word(i, "FULLTEXT") || is_word(i, "SPATIAL") ||
                       is_word(i, "ONLINE") || is_word(i, "OFFLINE") || is_word(i, "RECURSIVE")) {
                ++i;
            } else if (size_t options = view_options(i); options != i) {
                i = options;
            } else {
                break;
            }
        }
        ObjectKind kind;
        size_t at = object_kind(i, kind);
        if (at == npos) return unknown(i);
        if (kind == ObjectKind::index) return create_index(at, limit);
        at = skip_if_exists(at);
        // PostgreSQL's CREATE SCHEMA AUTHORIZATION r names the schema r.
        if (kind == ObjectKind::schema && is_word(at, "AUTHORIZATION")) ++at;
        size_t end = object(at, limit, kind, Action::creates);
        if (!end) return;
        if (temporary_schema(at, end)) flag(written_.create.temporary, at, end);
        if (kind == ObjectKind::table) return create_table(end, limit);
        if (kind == ObjectKind::schema) {
            // PostgreSQL's schema elements (CREATE SCHEMA s CREATE TABLE t ...) create what this reader does not read.
            for (size_t k = end; k < limit; k = next(k))
                if (is_word(k, "CREATE") || is_word(k, "GRANT")) return unknown(k);
        }
    }

    // CREATE [UNIQUE] INDEX [CONCURRENTLY] [IF NOT EXISTS] [name] [USING method] ON [ONLY] t ...: the index, and
    // the table it changes.
    void create_index(size_t i, size_t limit) {
        if (is_word(i, "CONCURRENTLY")) ++i;
        i = skip_if_exists(i);
        if (!is_word(i, "ON") && !is_word(i, "USING"))
            if (!(i = object(i, limit, ObjectKind::index, Action::creates))) return;
        if (is_word(i, "USING") && is_name(i + 1)) i += 2;
        if (!is_word(i, "ON")) return unknown(i);
        ++i;
        if (is_word(i, "ONLY")) ++i;
        object(i, limit, ObjectKind::table, Action::alters);
    }

    // What CREATE TABLE makes beyond the table, from `i` (past its name) to `limit`, before the query it may be
    // created from (AS ..., MySQL's bare SELECT), which only reads (what it nests is read as any nested write).
    void create_table(size_t i, size_t limit) {
        for (size_t k = i; k < limit; k = next(k))
            if (is_word(k, "AS") || is_word(k, "SELECT") || (is_word(k, "WITH") && !is_mark(k + 1, U'('))) {
                limit = k;
                break;
            }
        // PostgreSQL's (LIKE t ...), and MySQL's (LIKE t): an element of the column list.
        if (is_mark(i, U'(')) {
            size_t close = past(i);
            for (size_t k = i + 1; k < close; k = next(k))
                if (is_word(k, "LIKE") && (is_mark(k - 1, U'(') || is_mark(k - 1, U',')))
                    flag(written_.create.like, k, k + 1);
        }
        for (size_t k = i; k < limit; k = next(k)) {
            if (is_word(k, "LIKE")) {
                flag(written_.create.like, k, k + 1);  // MySQL's CREATE TABLE x LIKE t
            } else if (is_word(k, "INHERITS") && is_mark(k + 1, U'(')) {
                flag(written_.create.inherits, k, k + 1);
                size_t close = past(k + 1);
                size_t end = is_mark(close - 1, U')') ? close - 1 : close;
                size_t last = object_list(k + 2, end, ObjectKind::table, Action::alters);
                if (last && last != end) unknown(last);
                k = close - 1;
            } else if (is_word(k, "PARTITION") && is_word(k + 1, "OF")) {
                flag(written_.create.inherits, k, k + 2);
                if (!object(k + 2, limit, ObjectKind::table, Action::alters)) return;
            }
        }
        // ON DELETE / ON UPDATE CASCADE, SET NULL or SET DEFAULT, in a column's REFERENCES or a table's FOREIGN KEY.
        for (size_t k = i; k + 2 < limit; ++k) {
            if (!is_word(k, "ON") || !(is_word(k + 1, "DELETE") || is_word(k + 1, "UPDATE"))) continue;
            if (is_word(k + 2, "CASCADE")) flag(written_.create.cascading, k, k + 3);
            else if (is_word(k + 2, "SET") && (is_word(k + 3, "NULL") || is_word(k + 3, "DEFAULT")))
                flag(written_.create.cascading, k, k + 4);
        }
    }

    // ALTER [ONLINE] [IGNORE] kind [IF EXISTS] [ONLY] name subcommands: the object, and what the subcommands
    // name beside it: a new name (RENAME [TO | AS] n), a schema it moves into (SET SCHEMA s), a parent (INHERIT p,
    // NO INHERIT p), a partition (ATTACH / DETACH PARTITION p), a table whose rows it swaps in or out (MariaDB's
    // EXCHANGE PARTITION ... WITH TABLE t, CONVERT TABLE t TO PARTITION, CONVERT PARTITION ... TO TABLE t).
    void alter(size_t head, size_t limit) {
        size_t i = head + 1;
        while (is_word(i, "ONLINE") || is_word(i, "IGNORE")) ++i;
        i = view_options(i);
        ObjectKind kind;
        size_t at = object_kind(i, kind);
        if (at == npos) return unknown(i);
        at = skip_if_exists(at);
        if (is_word(at, "ONLY")) ++at;
        // PostgreSQL's ALTER TABLE ALL IN TABLESPACE names no table; MariaDB's ALTER DATABASE without a name alters
        // the session's database.
        if (is_word(at, "ALL") && is_word(at + 1, "IN")) return unknown(at);
        if (kind == ObjectKind::schema && (is_word(at, "DEFAULT") || is_word(at, "CHARACTER") ||
                                           is_word(at, "CHARSET") || is_word(at, "COLLATE") || is_word(at, "COMMENT")))
            return unknown(at);
        size_t end = object(at, limit, kind, Action::alters);
        if (!end) return;
        if (is_mark(end, U'*')) ++end;
        for (size_t part = end; part < limit;) {
            if (is_word(part, "AS")) return;  // MariaDB's ALTER VIEW v AS SELECT ...: a query, read
            subcommand(part, limit, kind);
            while (part < limit && !is_mark(part, U',')) {
                if (kind == ObjectKind::view && is_word(part, "AS")) return;
                part = next(part);
            }
            if (part < limit) ++part;
        }
    }

    // The subcommand of an ALTER at `i`, as it names objects.
    void subcommand(size_t i, size_t limit, ObjectKind kind) {
        if (is_word(i, "RENAME")) {
            size_t at = i + 1;
            if (is_word(at, "COLUMN") || is_word(at, "CONSTRAINT") || is_word(at, "INDEX") || is_word(at, "KEY"))
                return;
            if (is_word(at, "TO") || is_word(at, "AS")) {
                object(at + 1, limit, kind, Action::renames_to);
                return;
            }
            // RENAME a TO b renames a column; MySQL's RENAME t, the table.
            for (size_t k = at; k < limit && !is_mark(k, U','); k = next(k))
                if (is_word(k, "TO")) return;
            object(at, limit, kind, Action::renames_to);
        } else if (is_word(i, "SET") && is_word(i + 1, "SCHEMA")) {
            object(i + 2, limit, ObjectKind::schema, Action::moves_into);
        } else if (is_word(i, "INHERIT")) {
            object(i + 1, limit, ObjectKind::table, Action::alters);
        } else if (is_word(i, "NO") && is_word(i + 1, "INHERIT")) {
            object(i + 2, limit, ObjectKind::table, Action::alters);
        } else if ((is_word(i, "ATTACH") || is_word(i, "DETACH")) && is_word(i + 1, "PARTITION")) {
            object(i + 2, limit, kind == ObjectKind::index ? ObjectKind::index : ObjectKind::table, Action::alters);
        } else if (is_word(i, "EXCHANGE") && is_word(i + 1, "PARTITION")) {
            for (size_t k = i + 2; k < limit && !is_mark(k, U','); k = next(k))
                if (is_word(k, "WITH") && is_word(k + 1, "TABLE")) {
                    object(k + 2, limit, ObjectKind::table, Action::writes);
                    return;
                }
            unknown(i);
        } else if (is_word(i, "CONVERT") && (is_word(i + 1, "TABLE") || is_word(i + 1, "PARTITION"))) {
            if (is_word(i + 1, "TABLE")) {
                object(i + 2, limit, ObjectKind::table, Action::drops);
                return;
            }
            for (size_t k = i + 2; k < limit && !is_mark(k, U','); k = next(k))
                if (is_word(k, "TO") && is_word(k + 1, "TABLE")) {
                    object(k + 2, limit, ObjectKind::table, Action::creates);
                    return;
                }
            unknown(i);
        }
    }

    // MySQL's RENAME TABLE[S] [IF EXISTS] a [WAIT n | NOWAIT] TO b, ...
    void rename(size_t head, size_t limit) {
        size_t i = head + 1;
        if (!is_word(i, "TABLE") && !is_word(i, "TABLES")) return unknown(i);
        i = skip_if_exists(i + 1);
        while (true) {
            if (!(i = object(i, limit, ObjectKind::table, Action::renames))) return;
            if (is_word(i, "NOWAIT")) ++i;
            else if (is_word(i, "WAIT") && is_word(i + 1)) i += 2;
            if (!is_word(i, "TO")) return unknown(i);
            if (!(i = object(i + 1, limit, ObjectKind::table, Action::renames_to))) return;
            if (!is_mark(i, U',')) return;
            ++i;
        }
    }

    // PostgreSQL's COMMENT ON kind name IS ...: COLUMN t.c comments on t, CONSTRAINT c ON t on t.
    void comment(size_t head, size_t limit) {
        size_t i = head + 1;
        if (!is_word(i, "ON")) return unknown(i);
        ++i;
        if (is_word(i, "COLUMN")) {
            size_t end = past_name(i + 1, limit);
            // The column's last part; the table is what stands before it.
            size_t table_end = end;
            while (table_end > i + 1 && !is_mark(table_end - 1, U'.')) --table_end;
            if (!end || table_end <= i + 2) return unknown(i + 1);
            written_.objects.push_back(
                {parts(i + 1, table_end - 1), span(i + 1, table_end - 1), ObjectKind::table, Action::comments});
            return;
        }
        if (is_word(i, "CONSTRAINT")) {
            size_t at = past_name(i + 1, limit);
            if (!at || !is_word(at, "ON") || is_word(at + 1, "DOMAIN")) return unknown(at ? at : i + 1);
            object(at + 1, limit, ObjectKind::table, Action::comments);
            return;
        }
        ObjectKind kind;
        size_t at = object_kind(i, kind);
        if (at == npos) return unknown(i);
        object(at, limit, kind, Action::comments);
    }

    // Past a WITH's CTE list from `at` (the WITH): the statement after it, or npos where the list has a shape the
    // reader does not know. name [(columns)] AS [NOT] [MATERIALIZED] (body) [SEARCH ...] [CYCLE ...], ...
    size_t past_with(size_t at) const {
        ++at;
        if (is_word(at, "RECURSIVE")) ++at;
        while (true) {
            if (!is_name(at)) return npos;
            ++at;
            if (is_mark(at, U'(')) at = past(at);
            if (!is_word(at, "AS")) return npos;
            ++at;
            if (is_word(at, "NOT")) ++at;
            if (is_word(at, "MATERIALIZED")) ++at;
            if (!is_mark(at, U'(')) return npos;
            at = past(at);
            // SEARCH {BREADTH | DEPTH} FIRST BY names SET name; CYCLE names SET name [TO v DEFAULT v] USING name.
            while (is_word(at, "SEARCH") || is_word(at, "CYCLE")) {
                size_t k = at + 1;
                while (k < size_ && !is_word(k, "SET")) {
                    if (!is_name(k) && !is_mark(k, U',')) return npos;
                    ++k;
                }
                if (!is_name(k + 1)) return npos;
                k += 2;
                if (is_word(at, "CYCLE")) {
                    if (is_word(k, "TO")) {
                        if (!is_name(k + 1) || !is_word(k + 2, "DEFAULT") || !is_name(k + 3)) return npos;
                        k += 4;
                    }
                    if (!is_word(k, "USING") || !is_name(k + 1)) return npos;
                    k += 2;
                }
                at = k;
            }
            if (!is_mark(at, U',')) break;
            ++at;
        }
        at = opened(at);
        return at < size_ && tokens_[at].kind == TokenKind::word && tokens_[at].upper != "WITH" ? at : npos;
    }

    const Text &text_;
    const std::vector<Token> &tokens_;
    EngineBit engine_;
    size_t size_ = 0;
    std::vector<size_t> closing_;
    Written written_;
    const std::string empty_;
};

}  // namespace detail

// What the statement in `tokens` (one engine's reading of `text`, as statement_forms cuts it) writes on `engine`.
template <class Text>
Written read(const Text &text, const std::vector<statement_forms::detail::Token> &tokens, EngineBit engine) {
    return detail::Reader<Text>(text, tokens, engine).read();
}

// --- What a caller's text names

// The names in a caller's code: every name, qualified ones as their parts, and every run of two to
// `most_run_words` adjacent unquoted words with nothing but plain spaces between them, which a repair may write as
// one name (`RENAME TO Loan Records` names `Loan Records`; `AFTER Full Name`). The runs are bounded so that they
// stay linear in the text (at most `most_run_words - 1` start at each word, each at most that many words long); a
// name people write as several words seldom has more than a few (`Guests In House`).
struct CallerNames {
    std::vector<std::vector<Name>> names;
    // The last part holds the words as written, spaces and all; the parts before it qualify it (`s.Loan Records`).
    std::vector<std::vector<Name>> runs;
};
constexpr size_t most_run_words = 5;

// Words the readers read as the syntax of statements, queries and expressions, which a caller's text does not name
// when it writes them unquoted: a caller that wrote FROM, SET or WHERE names no table `form`, `sets` or `here`. A
// table whose name is one of them is named by quoting it, as PostgreSQL or MySQL ask for most of them anyway.
// Numbers name nothing either. In a run of words, they count as words (`Guests In House`, `Full Name`), but a run
// of them alone names nothing (`RENAME TO`).
constexpr std::array<const char *, 110> syntax_keywords = {
    "ADD",
    "ALL",
    "ALTER",
    "AND",
    "ANY",
    "AS",
    "ASC",
    "BETWEEN",
    "BY",
    "CASCADE",
    "CASE",
    "CAST",
    "CHECK",
    "COLUMN",
    "CONCURRENTLY",
    "CONFLICT",
    "CONSTRAINT",
    "CREATE",
    "CROSS",
    "DATABASE",
    "DEFAULT",
    "DELAYED",
    "DELETE",
    "DESC",
    "DISTINCT",
    "DO",
    "DROP",
    "DUPLICATE",
    "ELSE",
    "END",
    "EXCEPT",
    "EXISTS",
    "FALSE",
    "FETCH",
    "FOR",
    "FOREIGN",
    "FROM",
    "FULL",
    "GROUP",
    "HAVING",
    "HIGH_PRIORITY",
    "IF",
    "IGNORE",
    "IN",
    "INDEX",
    "INDEXED",
    "INHERITS",
    "INNER",
    "INSERT",
    "INTERSECT",
    "INTO",
    "IS",
    "JOIN",
    "KEY",
    "LATERAL",
    "LEFT",
    "LIKE",
    "LIMIT",
    "LOW_PRIORITY",
    "MATCHED",
    "MATERIALIZED",
    "MERGE",
    "NATURAL",
    "NOT",
    "NOTHING",
    "NULL",
    "OF",
    "OFFSET",
    "ON",
    "ONLY",
    "OR",
    "ORDER",
    "OUTER",
    "PARTITION",
    "PRIMARY",
    "QUICK",
    "RECURSIVE",
    "REFERENCES",
    "RENAME",
    "REPLACE",
    "RESTRICT",
    "RETURNING",
    "RIGHT",
    "SCHEMA",
    "SELECT",
    "SEQUENCE",
    "SET",
    "SOME",
    "STRAIGHT_JOIN",
    "TABLE",
    "TEMP",
    "TEMPORARY",
    "THEN",
    "TO",
    "TRUE",
    "TRUNCATE",
    "UESCAPE",
    "UNION",
    "UNIQUE",
    "UPDATE",
    "USING",
    "VALUES",
    "VIEW",
    "WHEN",
    "WHERE",
    "WITH",
    "EXCLUDE",
    "ALGORITHM",
    "DEFINER",
    "AUTHORIZATION",
};

namespace detail {

inline bool syntax_keyword(const Token &token) {
    static const std::unordered_set<std::string_view> words(syntax_keywords.begin(), syntax_keywords.end());
    return words.count(token.upper) > 0;
}
inline bool number(const Token &token) { return token.upper[0] >= '0' && token.upper[0] <= '9'; }

}  // namespace detail

// The names that `tokens` (one engine's reading of a caller's `text`) write in code. A literal names nothing: a
// quoted token is a name where its quote is one to `engine` (`"`, `` ` ``, SQLite's `[`; `"` to MySQL and MariaDB
// only with ANSI_QUOTES).
template <class Text>
CallerNames named(const Text &text, const std::vector<statement_forms::detail::Token> &tokens, EngineBit engine,
                  bool ansi_quotes = false) {
    using detail::TokenKind;
    constexpr size_t npos = size_t(-1);
    const size_t size = tokens.size();
    auto word = [&](size_t i) { return i < size && tokens[i].kind == TokenKind::word && !detail::number(tokens[i]); };
    auto quoted_name = [&](size_t i) {
        if (i >= size || tokens[i].kind != TokenKind::quoted) return false;
        size_t at = tokens[i].begin;
        if (tokens[i].end - at > 2 && (text[at] == U'U' || text[at] == U'u') && text[at + 1] == U'&') at += 2;
        char32_t quote = char32_t(text[at]);
        return quote == U'`' || quote == U'[' || (quote == U'"' && (engine != sql_names::mysql || ansi_quotes));
    };
    auto part = [&](size_t i) { return word(i) || quoted_name(i); };
    auto past_part = [&](size_t i) {
        ++i;
        if (i + 1 < size && tokens[i].kind == TokenKind::word && tokens[i].upper == "UESCAPE" &&
            tokens[i + 1].kind == TokenKind::quoted)
            i += 2;
        return i;
    };
    auto is_dot = [&](size_t i) { return i < size && tokens[i].kind == TokenKind::mark && tokens[i].mark == U'.'; };
    CallerNames found;
    // Where the qualified name that a token ends starts, for the runs that go on from it.
    std::vector<size_t> qualified_from(size, npos);
    for (size_t i = 0; i < size;) {
        if (!part(i)) {
            ++i;
            continue;
        }
        std::vector<Name> parts{sql_names::read_name(text, tokens, i, size)};
        size_t last = i, k = past_part(i);
        while (is_dot(k) && part(k + 1)) {
            last = k + 1;
            parts.push_back(sql_names::read_name(text, tokens, last, size));
            k = past_part(last);
        }
        if (parts.size() > 1) qualified_from[last] = i;
        if (parts.size() > 1 || tokens[i].kind == TokenKind::quoted || !detail::syntax_keyword(tokens[i]))
            found.names.push_back(std::move(parts));
        i = k;
    }
    auto spaces_between = [&](size_t a, size_t b) {
        if (tokens[a].end >= tokens[b].begin) return false;
        for (size_t k = tokens[a].end; k < tokens[b].begin; ++k)
            if (text[k] != U' ') return false;
        return true;
    };
    for (size_t i = 0; i < size; ++i) {
        if (tokens[i].kind != TokenKind::word) continue;
        bool syntax_only = detail::syntax_keyword(tokens[i]) || detail::number(tokens[i]);
        size_t last = i;
        for (size_t words = 2; words <= most_run_words; ++words) {
            size_t next = last + 1;
            if (next >= size || tokens[next].kind != TokenKind::word || !spaces_between(last, next)) break;
            last = next;
            syntax_only = syntax_only && (detail::syntax_keyword(tokens[last]) || detail::number(tokens[last]));
            if (syntax_only) continue;
            std::vector<Name> run;
            if (qualified_from[i] != npos)
                for (size_t k = qualified_from[i]; k < i; k = past_part(k) + 1)
                    run.push_back(sql_names::read_name(text, tokens, k, size));
            Name words_name;
            for (size_t k = tokens[i].begin; k < tokens[last].end; ++k)
                statement_forms::append_utf8(words_name.text, char32_t(text[k]));
            run.push_back(std::move(words_name));
            found.runs.push_back(std::move(run));
        }
    }
    return found;
}

// --- The comparison

// Whether a caller's names name the objects a repair writes, on one engine: an object is named when some name of
// the caller's has as many parts (a write never moves into a schema or database the caller does not name) and each
// part is the caller's or a misspelling of it (sql_names::same_or_misspelt), both as the engine matches them
// (sql_names::matched); a run of words counts as written and as the engine folds an unquoted name. MySQL and
// MariaDB match index names without case. Exact names are found by hashing; a misspelling is sought only among
// the caller's names whose last part is within two code points of the object's length, so that a repair of
// thousands of objects costs little more than one of a few against a caller of the usual size.
class Comparison {
public:
    Comparison(const CallerNames &caller, EngineBit engine) : engine_(engine) {
        for (const std::vector<Name> &name : caller.names) add(name, false);
        for (const std::vector<Name> &run : caller.runs) add(run, true);
    }

    bool names(const Object &object) const {
        std::vector<std::string> parts;
        for (const Name &part : object.parts) parts.push_back(sql_names::matched(part, engine_));
        if (parts.empty()) return false;
        if (matched_.has(parts)) return true;
        if (engine_ != sql_names::mysql || object.kind != ObjectKind::index) return false;
        parts.back() = folded(parts.back());
        return folded_.has(parts);
    }

    // The first of `objects` that the caller does not name, or nullopt.
    std::optional<size_t> first_unnamed(const std::vector<Object> &objects) const {
        for (size_t k = 0; k < objects.size(); ++k)
            if (!names(objects[k])) return k;
        return std::nullopt;
    }

private:
    // Names as the engine matches them, each a list of parts.
    class Names {
    public:
        void add(const std::vector<std::string> &parts) {
            if (!exact_.insert(key(parts)).second) return;
            near_[bucket(parts.size(), length(parts.back()))].push_back(parts);
        }
        bool has(const std::vector<std::string> &parts) const {
            if (exact_.count(key(parts))) return true;
            size_t size = length(parts.back());
            for (size_t other = size > 2 ? size - 2 : 0; other <= size + 2; ++other) {
                auto found = near_.find(bucket(parts.size(), other));
                if (found == near_.end()) continue;
                for (const std::vector<std::string> &named : found->second) {
                    bool same = true;
                    for (size_t k = 0; k < parts.size() && same; ++k)
                        same = sql_names::same_or_misspelt(parts[k], named[k]);
                    if (same) return true;
                }
            }
            return false;
        }

    private:
        static std::string key(const std::vector<std::string> &parts) {
            std::string out;
            for (const std::string &part : parts) {
                out += std::to_string(part.size());
                out.push_back(':');
                out += part;
            }
            return out;
        }
        static uint64_t bucket(size_t parts, size_t length) { return (uint64_t(parts) << 32) | uint64_t(length); }
        // Code points of UTF-8 `text`.
        static size_t length(const std::string &text) {
            size_t count = 0;
            for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            return count;
        }
        std::unordered_set<std::string> exact_;
        std::unordered_map<uint64_t, std::vector<std::vector<std::string>>> near_;
    };

    static std::string folded(std::string text) {
        for (char &c : text) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
        return text;
    }

    void add(const std::vector<Name> &name, bool run) {
        if (name.empty()) return;
        std::vector<std::string> parts;
        for (size_t k = 0; k + 1 < name.size(); ++k) parts.push_back(sql_names::matched(name[k], engine_));
        // A run as written (a quoted name keeps it), and as the engine folds an unquoted name.
        std::vector<bool> quoting = run ? std::vector<bool>{true, false} : std::vector<bool>{name.back().quoted};
        for (bool quoted : quoting) {
            Name last = name.back();
            last.quoted = quoted;
            parts.push_back(sql_names::matched(last, engine_));
            matched_.add(parts);
            if (engine_ == sql_names::mysql) {
                parts.back() = folded(parts.back());
                folded_.add(parts);
            }
            parts.pop_back();
        }
    }

    EngineBit engine_;
    Names matched_;
    Names folded_;  // with the last part folded, for MySQL's index names
};

// The first of `objects` (what a repair writes on `engine`) that `caller` does not name, or nullopt.
inline std::optional<size_t> first_unnamed(const std::vector<Object> &objects, const CallerNames &caller,
                                           EngineBit engine) {
    return Comparison(caller, engine).first_unnamed(objects);
}

}  // namespace vorn::retrieval::written_objects
