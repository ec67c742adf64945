// vorn_retrieval.retriever.graph_retriever.util: cleaning of Cypher that a language model wrote, before the
// LlamaIndex text-to-Cypher retriever runs it against the graph. The cleaning itself is the native kernel in
// cypher_cleaning.hpp; this file is its Python surface.
#include "host/call.hpp"
#include "host/errors.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "vorn_retrieval/retriever/graph_retriever/cypher_cleaning.hpp"

namespace vr = vorn::host;
using namespace vr::literals;
namespace cypher = vorn::retrieval::cypher_cleaning;

namespace {

// `re` builds the module's pattern attributes; `logging` builds its logger.
struct Imports : vr::ImportRecord {
    VORN_IMPORT(logging);
    VORN_IMPORT(re);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalTypeError);
    VORN_FROM("vorn_retrieval.exceptions", RetrievalValueError);
} imports;

// The module's logger, made at load and read where it logs, as a Python function reads its global.
struct Globals : vr::ImportRecord {
    // Assigned in the module body from `logging.getLogger`; `reject_non_text` logs through it.
    VORN_GLOBAL(logger);
} globals;

// A %-style format: the query and the error are passed to `logger.error` as separate arguments and
// filled in by the logging module.
constexpr const char *invalid_input_log = "Invalid Cypher input query: %s\nError: %s";
constexpr const char *invalid_query_message = "The Cypher query is invalid. Fix the query syntax and retry.";
// The `{}` receives the refused clause as the kernel reports it.
constexpr const char *write_clause_message =
    "The Cypher query may only read from the graph, but it holds the clause {}. Ask for a read-only query and retry.";
constexpr const char *several_statements_message =
    "The Cypher query must be one statement. Ask for a single read-only query and retry.";

// Python's own tests, so white space and word characters mean here what `\s` and `\w` mean to `re`; a decimal
// digit's value, of any script, as Java's Character.digit reads it.
struct PythonClasses {
    bool space(char32_t c) const { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
    bool word(char32_t c) const { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)) || c == U'_'; }
    bool letter(char32_t c) const { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)); }
    // Gives -1 for a character that is not a decimal digit.
    int decimal(char32_t c) const { return Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c)); }
};

// Dispatches on the storage width of the str, so the kernel reads the code units in place. A 1-,
// 2- or 4-byte kind gives `Py_UCS1`, `Py_UCS2` or `Py_UCS4` code points. The caller must have
// checked that `text` is a str.
cypher::Cleaned clean_text(nb::handle text) {
    const void *data = PyUnicode_DATA(text.ptr());
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    PythonClasses classes;
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return cypher::clean(static_cast<const Py_UCS1 *>(data), size, classes);
        case PyUnicode_2BYTE_KIND: return cypher::clean(static_cast<const Py_UCS2 *>(data), size, classes);
        default: return cypher::clean(static_cast<const Py_UCS4 *>(data), size, classes);
    }
}

// Builds a str from the kernel's UTF-32 text. `vr::checked` raises when the call returns NULL. An
// empty string gives "".
nb::object text_of(const std::u32string &text) {
    return vr::checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The type error that a regular expression raises for the same value, logged and then wrapped.
[[noreturn]] void reject_non_text(nb::handle query) {
    // Copies the wording a regular-expression match uses: a bytes-like value gets the
    // string-pattern text; an int gets "expected string or bytes-like object, got 'int'".
    nb::object message =
        PyObject_CheckBuffer(query.ptr())
            ? nb::str("cannot use a string pattern on a bytes-like object")
            : nb::str("expected string or bytes-like object, got {!r}")
                  .format(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(query.ptr()))).attr("__name__"_name));
    nb::object type_error = nb::handle(PyExc_TypeError)(message);
    // The logged query is `str(query)`. The raised RetrievalTypeError has the built TypeError as
    // its cause.
    globals.logger.get().attr("error"_name)(invalid_input_log, nb::str(query), nb::str(type_error));
    vr::raise_from(imports.RetrievalTypeError.get()(invalid_query_message), type_error);
}

constexpr const char *clean_cypher_query_signature = "(query)";
nb::object clean_cypher_query(nb::handle query) {
    // Any value that fails `PyUnicode_Check` is refused before cleaning; str subclasses pass the
    // check.
    if (!PyUnicode_Check(query.ptr())) reject_non_text(query);
    cypher::Cleaned cleaned = clean_text(query);
    // Every fault the kernel reports raises RetrievalValueError; only `Fault::none` lets the
    // cleaned text through.
    switch (cleaned.fault) {
        case cypher::Fault::write_clause:
            vr::raise(imports.RetrievalValueError.get()(nb::str(write_clause_message).format(text_of(cleaned.clause))));
        case cypher::Fault::several_statements:
            vr::raise(imports.RetrievalValueError.get()(several_statements_message));
        case cypher::Fault::none: break;
    }
    return text_of(cleaned.text);
}

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.util") {
    vr::set_doc(m, "Cleaning of generated Cypher queries.");
    imports.bind(m);
    globals.bind(m);

    // The module's documented patterns, compiled once. The cleaning runs natively and reads the same rules
    // with Cypher's quoting taken into account, so it does not apply them verbatim.
    nb::object re = imports.re.get();
    // The patterns below are published as module attributes and are not read by
    // `clean_cypher_query`.
    nb::object ignore_case = re.attr("IGNORECASE");
    m.attr("REMOVE_BACKTICKS_PATTERN") = re.attr("compile")("`");
    m.attr("NORMALIZE_WHITESPACE_PATTERN") = re.attr("compile")("\\s+");
    m.attr("REMOVE_CYPHER_PREFIX_PATTERN") = re.attr("compile")("^cypher", ignore_case);
    m.attr("CYPHER_KEYWORDS_PATTERN") = re.attr("compile")("\\b(match|return|count|distinct|as)\\b", ignore_case);
    // Captures an opening brace, a key, a double-quoted value (matched lazily) and a closing
    // brace, with optional white space between them.
    m.attr("FIX_FORMATTING_PATTERN") = re.attr("compile")("(\\{)\\s*(\\w+)\\s*:\\s*\"(.*?)\"\\s*(\\})");
    // Unlike the retriever module, this logger comes straight from the standard `logging` module.
    m.attr("logger") = imports.logging.get().attr("getLogger")("vorn_retrieval.retriever.graph_retriever.util");

    // Registers the function with its signature text and docstring. The retriever module imports
    // it as the default `cypher_validator`.
    vr::def_function(
        m, "clean_cypher_query", clean_cypher_query_signature, clean_cypher_query,
        "Cleans a generated Cypher query: drops its code fences, `//` comments and a leading "
        "\"cypher\", collapses white space, upper-cases MATCH, RETURN, COUNT, DISTINCT and AS in "
        "code, and tightens a property map whose first value is a double-quoted text. Unicode escapes "
        "(\\uXXXX) stay as written.\n\n"
        "Raises RetrievalValueError for a second statement, and for whatever does more than read the "
        "graph, outside quoted text, quoted names and comments: a write (CREATE, MERGE, DELETE, SET, "
        "REMOVE, FOREACH, INSERT, LOAD CSV); a CALL of a procedure other than Neo4j's built-in ones that "
        "only read, which pass with their arguments and YIELD: db.index.fulltext.queryNodes, "
        "db.index.fulltext.queryRelationships, db.index.vector.queryNodes, "
        "db.index.vector.queryRelationships, db.labels, db.relationshipTypes, db.propertyKeys, "
        "db.schema.visualization, db.schema.nodeTypeProperties and db.schema.relTypeProperties, each "
        "spelt so (in that case, unquoted, nothing between its parts and no part after them); a "
        "CALL { ... } subquery is checked like the rest, and a subquery in transactions of its own (IN "
        "TRANSACTIONS right after its closing brace, CONCURRENT TRANSACTIONS) is refused; and the "
        "server's commands (SHOW, USE, TERMINATE, ALTER, DROP, RENAME, GRANT, DENY, REVOKE, START "
        "DATABASE, STOP DATABASE, ENABLE SERVER, DEALLOCATE, REALLOCATE). These words are refused in any "
        "mix of case and wherever they stand, also glued to a number or with comments between two of "
        "them, except as a property, label, relationship type, parameter or map key (after \".\", \":\" "
        "or \"$\", or before \":\"; a \"$\" glued to a name is part of it, as Cypher 5 reads it). SHOW, USE "
        "and TERMINATE may also name a variable or function, so "
        "they pass where an expression or a name stands: after one of ( [ , = < - / ^ | & ~ or of the "
        "keywords RETURN, WITH, DISTINCT (not UNION DISTINCT), BY, WHERE, AND, OR, XOR, NOT, IN, AS, "
        "UNWIND, SKIP, LIMIT, OFFSET, CASE, WHEN, IS, CONTAINS, YIELD (in ASCII letters, not after . : $ or =; "
        "USE not after the variables of the WITH that opens a subquery, which it may follow as a clause); and "
        "where a name goes on, before one of . , ) ] } { [ = < > + - * / % ^ | & ! ; : or the end (SHOW "
        "and TERMINATE before ( too): `RETURN show LIMIT 5` passes, `MATCH (n) SHOW USERS` is refused.\n\n"
        "Neo4j replaces a unicode escape anywhere in the text by the character it gives before it reads "
        "the query, so these checks also read the text given, and the text returned, with its escapes "
        "replaced, in each way a Neo4j parser may take them (a backslash after any number of backslashes, or "
        "only after an even number; one \"u\" or several; the four characters after one \"u\" as Java's "
        "Integer.parseInt reads them, with a sign or the digits of any script), and refuse what any reading finds: "
        "D\\u0045LETE is DELETE, and an escaped quote, backtick, line break or star closes a string, "
        "name or comment where Neo4j closes it.\n\n"
        "Raises RetrievalTypeError for a value that is not text.");
}
