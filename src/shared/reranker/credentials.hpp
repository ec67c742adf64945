// Keeping the credentials a reranker sends out of every error it raises or chains. An HTTP client's error keeps
// the request's headers (in its request information, in each redirect response of its history), and a hostile or
// careless service may repeat them in its answer, which then reaches an error's message or a decoding error's
// document. No Python surface.
#pragma once
#include <nanobind/nanobind.h>

namespace vorn::retrieval::credentials {
namespace nb = nanobind;

// Adds to `texts` what gives away the credentials of an Authorization header's value: the value itself, the token
// after its scheme and, for basic credentials, the decoded "user:password" and the password alone. Empty texts
// and repeats are left out; a value that is not text adds nothing.
void add_authorization(nb::list &texts, nb::handle authorization);
// The same for the Authorization entry of a header mapping, whatever the case of its name; None adds nothing.
void add_headers(nb::list &texts, nb::handle headers);
// A secret used as it is (an access key): added when it is non-empty text.
void add_secret(nb::list &texts, nb::handle secret);

// Hides `texts` everywhere an error graph shows them, in place, so that the very error objects can be raised on:
// every exception reachable from `error` through `__cause__`, `__context__`, its `args` and its attributes
// (`error`, `debug_info`, a decoding error's document, ...), and through the containers below, has each occurrence
// that stands alone replaced by "<redacted>" in its texts, bytes, mappings and sequences, and every request
// information it holds, also in the redirect responses of a `history`, has its Authorization header hidden. A
// container that shows a credential is replaced by a clean copy wherever it shows, at any depth, holding the clean
// copies of what it held (itself included, so cycles and sharing keep their shape); one that shows none stays as it
// is. A redirect response that cannot be cleaned (its own headers or URLs repeat a credential) is dropped from the
// history. Objects of other kinds and tracebacks are not walked. An occurrence stands alone unless a letter, digit or
// underscore of a word around it is glued to it (an escape such as "%20" or "\n" ends a word); a text of eight
// characters or more stands alone wherever it is. Overlapping occurrences become one mark; no mark is read again.
// Every object is read once, so the time taken grows in proportion to the graph. Raises TypeError when `error` is
// no exception. Returns how many objects it read (exceptions, containers, texts and the like), which only the tests
// look at.
size_t hide(nb::handle error, nb::handle texts);

}  // namespace vorn::retrieval::credentials
