// What the rerankers over an HTTP rerank service share: one client session per instance, one JSON POST with
// its status check, the fallback to the input order, and keeping credentials out of the errors they raise.
#pragma once
#include <exception>
#include <vector>

#include <nanobind/nanobind.h>

#include "host/aio.hpp"
#include "host/call.hpp"
#include "host/coro.hpp"
#include "host/errors.hpp"
#include "host/fields.hpp"
#include "host/klass.hpp"
#include "host/module.hpp"
#include "host/names.hpp"
#include "shared/reranker/credentials.hpp"
#include "vorn_retrieval/reranker/reranker.hpp"

namespace vorn::retrieval::service {
namespace nb = nanobind;
namespace vr = vorn::host;
namespace credentials = vorn::retrieval::credentials;
using namespace vr::literals;

// `for item in items: visit(item)`. A list is walked by position, its length read at every step as its own
// iterator does; each item is held while `visit` runs, whatever `visit` does to the list.
template <class Visit> void for_each(nb::handle items, Visit visit) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            visit(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
        return;
    }
    for (nb::handle item : items) visit(nb::borrow(item));
}

// A new list of `items`, made in one piece once they are all known: no Python code runs while it fills, so
// nothing ever sees it half made.
inline nb::list list_of(std::vector<nb::object> &items) {
    nb::list list = nb::steal<nb::list>(vr::checked(PyList_New(Py_ssize_t(items.size()))).release());
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), items[i].release().ptr());
    return list;
}

// `[chunk.content for chunk in chunks]`: the documents of a request, read with Python's result but without the
// per-read hook dispatch of the chunk model's `__getattr__`, which dominated building a request body.
inline nb::list chunk_contents(nb::handle chunks) {
    static vr::FieldReader content("content"_name.ptr());
    std::vector<nb::object> contents;
    if (PyList_CheckExact(chunks.ptr())) contents.reserve(size_t(PyList_GET_SIZE(chunks.ptr())));
    for_each(chunks, [&](nb::object chunk) { contents.push_back(content.read(chunk.ptr())); });
    return list_of(contents);
}

// `chunks[index]` for an answer's index: negative ones count from the end. A list read by an int in range is
// picked directly; anything else goes through Python's subscript, which also raises its own errors.
inline nb::object chunk_at(nb::handle chunks, nb::handle index) {
    if (PyList_CheckExact(chunks.ptr()) && PyLong_CheckExact(index.ptr())) {
        int overflow = 0;
        long long position = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        Py_ssize_t size = PyList_GET_SIZE(chunks.ptr());
        if (!overflow && position < 0) position += size;
        if (!overflow && position >= 0 && position < size) return nb::borrow(PyList_GET_ITEM(chunks.ptr(), position));
    }
    return vr::checked(PyObject_GetItem(chunks.ptr(), index.ptr()));
}

// The loop `session` was made on, when it is an aiohttp session that says (aiohttp keeps it as `_loop`; its
// `loop` property is deprecated); None otherwise, and then the session is taken to belong to the running loop.
inline nb::object session_loop(nb::handle session, nb::handle asyncio) {
    PyObject *loop = nullptr;
    if (PyObject_GetOptionalAttr(session.ptr(), "_loop"_name.ptr(), &loop) < 0) throw nb::python_error();
    nb::object found = nb::steal(loop);
    if (!found || !vr::isinstance(found, asyncio.attr("AbstractEventLoop"_name))) return nb::none();
    return found;
}

// Lets go of `session`, made on `loop`, which is not the running loop, releasing what it holds where that loop
// allows. A closed loop has nothing left to wait for, so the session's close runs to its end right here without
// suspending; the session and its connector are then closed and do not warn when collected. (The connections it
// pooled cannot be closed through a closed loop: Python closes their sockets as it collects them.) An open loop,
// idle or running in another thread, is handed the close, which runs there when it next runs. The new session is
// in place whatever becomes of the old one, so a failure here is dropped.
inline void release_session(nb::handle session, nb::handle loop, nb::handle asyncio) {
    try {
        if (vr::truthy(vr::MethodCall(loop, "is_closed"_name)())) {
            nb::object closing = vr::MethodCall(session, "close"_name)();
            PyObject *result = nullptr;
            PySendResult sent = PyIter_Send(closing.ptr(), Py_None, &result);
            Py_XDECREF(result);
            if (sent == PYGEN_ERROR) throw nb::python_error();
            if (sent == PYGEN_NEXT) vr::MethodCall(closing, "close"_name)();  // it waits after all: left unfinished
        } else {
            vr::Call(asyncio.attr("run_coroutine_threadsafe"_name))
                .arg(vr::MethodCall(session, "close"_name)())
                .arg(loop)();
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// The loop of `session` when it is another one than the running loop; None otherwise, or when either is unknown.
inline nb::object foreign_loop(nb::handle session, nb::handle asyncio) {
    nb::object loop = session_loop(session, asyncio);
    if (loop.is_none()) return loop;
    nb::object running = asyncio.attr("_get_running_loop"_name)();
    if (running.is_none() || loop.is(running)) return nb::none();
    return loop;
}

// `_get_session`: the instance's open session, or a new one whose total time-out is `self.timeout` as it reads
// now. A session made on another loop than the running one (a second `asyncio.run` with the same instance) is
// replaced like a closed one, and released. Nothing here suspends, so concurrent first requests on one loop never
// make two sessions. `aiohttp` and `asyncio` are the calling module's bindings, read now.
inline nb::object open_session(nb::handle self, nb::handle aiohttp, nb::handle asyncio) {
    nb::object session = self.attr("_session"_name);
    nb::object previous_loop = nb::none();
    if (!session.is_none() && !vr::truthy(session.attr("closed"_name))) {
        previous_loop = foreign_loop(session, asyncio);
        if (previous_loop.is_none()) return session;
    }
    nb::object previous = std::move(session);
    nb::object timeout = vr::Call(aiohttp.attr("ClientTimeout"_name)).kw("total"_name, self.attr("timeout"_name))();
    session = vr::Call(aiohttp.attr("ClientSession"_name)).kw("timeout"_name, timeout)();
    self.attr("_session"_name) = session;
    if (!previous_loop.is_none()) release_session(previous, previous_loop, asyncio);
    return session;
}

// `close`: closes the open session. The closed session stays in place; the next request replaces it. A session of
// another loop is released as a request would release it: awaiting its close here would wait on that loop.
inline vr::Task<nb::object> close_session(nb::object self, nb::object asyncio) {
    nb::object session = self.attr("_session"_name);
    if (session.is_none() || vr::truthy(session.attr("closed"_name))) co_return nb::none();
    nb::object loop = foreign_loop(session, asyncio);
    if (!loop.is_none()) {
        release_session(session, loop, asyncio);
        co_return nb::none();
    }
    co_await session.attr("close"_name)();
    co_return nb::none();
}

// What gives away the credentials of a request: those of its `headers` (its Authorization entry) and of its basic
// credentials `auth` (aiohttp's BasicAuth), either of them None. Made only when a request failed.
inline nb::list credential_texts(nb::handle headers, nb::handle auth) {
    nb::list texts;
    credentials::add_headers(texts, headers);
    if (!auth.is_none() && nb::hasattr(auth, "encode"_name))
        credentials::add_authorization(texts, auth.attr("encode"_name)());
    return texts;
}

// Raises for an answer whose status is not HTTPStatus.OK; may read the response first.
using StatusFailure = vr::Task<nb::object> (*)(nb::object response);

// One JSON POST, `request` being what the session's `post` returned: `async with request as response`, the
// status checked and the answer decoded inside it. As the statement does, the exit is awaited on every path
// once entered, with the failure of the inside when there is one, and may suppress it (the answer is then
// None). A failure leaving here shows none of the request's credentials (`headers` and `auth` as `post` was given
// them, or None): not in the request information of the error or of its redirect history, nor where the service
// repeated them. `HTTPStatus` is the calling module's binding, read at the check as the module's global is.
// Written out rather than through `vr::async_with`, so that a request runs one frame, not three.
inline vr::Task<nb::object> post_json(vr::Held<nb::object> request, const vr::Import &HTTPStatus,
                                      StatusFailure on_status, vr::Held<nb::object> headers,
                                      vr::Held<nb::object> auth) {
    vr::Held<nb::object> answer;
    std::exception_ptr failure;
    try {
        nb::handle type = request.type();
        vr::Held<nb::object> exit = type.attr("__aexit__"_name);
        vr::Held<nb::object> response = co_await type.attr("__aenter__"_name)(request);
        std::exception_ptr inside;
        try {
            if (!response.attr("status"_name).equal(HTTPStatus.get().attr("OK"_name))) co_await on_status(response);
            answer = co_await response.attr("json"_name)();
        } catch (...) {
            vr::pass_forced_unwind();
            inside = std::current_exception();
        }
        if (!inside) {
            co_await exit(request, nb::none(), nb::none(), nb::none());
        } else {
            nb::object error = vr::exception_object(inside);
            nb::object traceback = nb::steal(PyException_GetTraceback(error.ptr()));
            if (!traceback) traceback = nb::none();
            // The call is made apart from the co_await: gcc 12 mishandles a conditional's temporary inside one.
            nb::object exiting = exit(request, error.type(), error, traceback);
            nb::object suppress = co_await std::move(exiting);
            if (!vr::truthy(suppress)) std::rethrow_exception(inside);
            answer = nb::none();
        }
    } catch (...) {
        vr::pass_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation and exits pass as they are: they carry nothing of the request.
        if (vr::is_absorbable(failure))
            credentials::hide(vr::exception_object(failure), credential_texts(headers, auth));
        std::rethrow_exception(failure);
    }
    co_return std::move(answer);
}

// The levels of the records the rerankers log through `log`.
enum class Level { debug, info };

// The function the logging module defines as the standard logger's `method`, taken from the class the first time
// the class holds it (a replacement put on the class, a mock's function included, is written elsewhere); null
// until then.
inline nb::handle standard_method(nb::handle logger_class, nb::handle method, vr::Leaked &function) {
    if (function) return function.get();
    nb::object members = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(logger_class.ptr())));
    PyObject *found = nullptr;
    vr::check(PyDict_GetItemRef(members.ptr(), method.ptr(), &found));
    nb::object held = nb::steal(found);
    if (held && PyFunction_Check(found)) {
        nb::handle code = PyFunction_GET_CODE(found);
        if (code.attr("co_filename"_name).equal(vr::import("logging").attr("__file__"_name))) function.set(held);
    }
    return function.get();
}

// `self._logger.<level>(text())`. A standard logger's own method drops a record below the logger's level unread,
// so when the logger is one and the method it finds is its own (no test replaced it on the instance or the class),
// the text is only made when `isEnabledFor(level)` says the record is kept; any other logger is handed every record.
template <class Text> void log(nb::handle self, Level level, Text text) {
    static nb::handle standard_logger = vr::import_from("logging", "Logger").release();
    static vr::Leaked standard_debug, standard_info;
    nb::handle method = level == Level::debug ? "debug"_name : "info"_name;
    nb::object logger = self.attr("_logger"_name);
    if (Py_IS_TYPE(logger.ptr(), reinterpret_cast<PyTypeObject *>(standard_logger.ptr()))) {
        nb::handle own =
            standard_method(standard_logger, method, level == Level::debug ? standard_debug : standard_info);
        nb::int_ number(level == Level::debug ? 10 : 20);  // logging.DEBUG, logging.INFO
        if (own && vr::is_own_step(logger, method, own) &&
            !vr::truthy(vr::MethodCall(logger, "isEnabledFor"_name).arg(number)()))
            return;
    }
    vr::MethodCall(logger, method).arg(text())();
}

// With `fallback_to_original` set, a covered failure is logged as `warning` and the very input list comes back.
inline bool falls_back(nb::handle self) { return vr::truthy(self.attr("fallback_to_original"_name)); }

inline nb::object fall_back(nb::handle self, nb::handle chunks, nb::handle warning) {
    vr::MethodCall(self.attr("_logger"_name), "warning"_name).arg(warning)();
    return nb::borrow(chunks);
}

}  // namespace vorn::retrieval::service
