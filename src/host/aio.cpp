#include "host/aio.hpp"

#include "host/errors.hpp"

namespace vorn::host {

Task<nb::object> gather(nb::object asyncio, std::vector<nb::object> awaitables) {
    nb::object gathered;
    {  // only the gathering future is kept while it runs: it holds the awaitables, where the collector sees them
        nb::tuple args = nb::borrow<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(awaitables.size()))));
        for (size_t i = 0; i < awaitables.size(); ++i) PyTuple_SET_ITEM(args.ptr(), i, awaitables[i].release().ptr());
        awaitables.clear();
        nb::object gather = std::move(asyncio).attr("gather");
        gathered = gather(*args);
    }
    co_return co_await std::move(gathered);
}

LockGuard::~LockGuard() noexcept(false) {
    if (lock_) call_preserving_error([&] { lock_.attr("release")(); }, lock_.ptr());
}

Task<LockGuard> acquire(nb::object lock) {
    co_await lock.attr("acquire")();
    co_return LockGuard(std::move(lock));
}

}  // namespace vorn::host
