// The readings the SQL checks take of a text: each engine under each server setting that moves where a literal or
// comment ends, and the code points of a Python string as they read them. No Python surface.
#pragma once
#include <Python.h>

#include <array>
#include <cstddef>

#include "shared/sql/engine_lexing.hpp"

namespace vorn::retrieval::engine_readings {

// A text's code points, as the Python string holds them.
struct Text {
    int kind;
    const void *data;
    size_t size;

    explicit Text(PyObject *sql)
        : kind(PyUnicode_KIND(sql)), data(PyUnicode_DATA(sql)), size(size_t(PyUnicode_GET_LENGTH(sql))) {}
    Py_UCS4 operator[](size_t i) const { return i < size ? PyUnicode_READ(kind, data, i) : 0; }
};

struct Reading {
    engine_lexing::Engine engine;
    engine_lexing::Settings settings;
    const char *name;  // for messages
};

// PostgreSQL as it comes out of the box first (the SQL statement check reads it with PostgreSQL's own scanner).
constexpr std::array<Reading, 7> readings = {{
    {engine_lexing::Engine::postgres, {.ansi_quotes = false, .backslash_escapes = false}, "PostgreSQL"},
    {engine_lexing::Engine::postgres,
     {.ansi_quotes = false, .backslash_escapes = true},
     "PostgreSQL with standard_conforming_strings off"},
    {engine_lexing::Engine::mysql, {.ansi_quotes = false, .backslash_escapes = true}, "MySQL/MariaDB"},
    {engine_lexing::Engine::mysql, {.ansi_quotes = true, .backslash_escapes = true}, "MySQL/MariaDB with ANSI_QUOTES"},
    {engine_lexing::Engine::mysql,
     {.ansi_quotes = false, .backslash_escapes = false},
     "MySQL/MariaDB with NO_BACKSLASH_ESCAPES"},
    {engine_lexing::Engine::mysql,
     {.ansi_quotes = true, .backslash_escapes = false},
     "MySQL/MariaDB with ANSI_QUOTES and NO_BACKSLASH_ESCAPES"},
    {engine_lexing::Engine::sqlite, {.ansi_quotes = false, .backslash_escapes = false}, "SQLite"},
}};

// The native scan of `text` by `reading`'s rules.
inline engine_lexing::Scan scan(const Reading &reading, const Text &text) {
    switch (text.kind) {
        case PyUnicode_1BYTE_KIND:
            return engine_lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS1 *>(text.data),
                                       text.size);
        case PyUnicode_2BYTE_KIND:
            return engine_lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS2 *>(text.data),
                                       text.size);
        default:
            return engine_lexing::scan(reading.engine, reading.settings, static_cast<const Py_UCS4 *>(text.data),
                                       text.size);
    }
}

}  // namespace vorn::retrieval::engine_readings
