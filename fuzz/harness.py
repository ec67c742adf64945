"""What every fuzzer here shares: its command line, the time-boxed loop over seeded cases, and the report.

Case n of seed s is drawn from its own generator, so `--seed s --case n` replays exactly that input (printing its
repr first) without running the cases before it. With `--progress PATH` the case about to run is written there
first, so that a run that ends in a crash (a sanitizer abort, a signal) still tells the runner which case did it.
"""

import argparse
import asyncio
import logging
import os
import random
import sys
import threading
import time
import traceback
import warnings

DEFAULT_SEED = 49


class Failure(Exception):
    """A case whose outcome breaks a rule: `found` says what, the input is printed beside it."""


# What a message may never show a caller: the names C++ gives its errors, and the bridge's renderings of them.
NATIVE_WORDS = ("std::", "bad_cast", "bad_alloc", "basic_string", "vector::", "value of an unexpected type",
                "unknown C++ exception", "nanobind", "nb::")


def native_words(error):
    """The first C++ word found in any message along the error's chain of causes and contexts, or None."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        text = str(error)
        for word in NATIVE_WORDS:
            if word in text:
                return f"{type(error).__name__}: {word!r} in {text[:300]!r}"
        error = error.__cause__ or error.__context__
    return None


def check_error(error, allowed=(Exception,)):
    """An error a caller may get: of the kinds allowed, never SystemError, and naming no C++ type anywhere in
    its chain."""
    if isinstance(error, SystemError) or not isinstance(error, allowed):
        raise Failure(f"unexpected {type(error).__name__}: {str(error)[:300]}") from error
    found = native_words(error)
    if found:
        raise Failure(f"a C++ error reached the caller: {found}") from error


def outcome(call, *args, **kwargs):
    """("ok", result) or ("raised", the error), for comparing a native call with its plain rule."""
    try:
        return "ok", call(*args, **kwargs)
    except Exception as error:  # compared by the caller, checked here
        check_error(error)
        return "raised", error


def same_error(native, plain):
    if type(native) is not type(plain):
        raise Failure(f"raised {type(native).__name__}({native}), the plain rule {type(plain).__name__}({plain})")


def short_repr(value, limit=4000):
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def main(name, make_case, run_case, description):
    """`make_case(rng)` draws an input; `run_case(input)` raises Failure when the native part breaks a rule."""

    def attempt(number, rng, loop, replay):
        case = make_case(rng)
        if replay:
            print(f"input: {short_repr(case)}", flush=True)
        try:
            try:
                run_case(case)
            except Failure:
                raise
            except Exception as error:  # an error the case's checks did not expect is a failure too
                raise Failure(f"unexpected {type(error).__name__}: {str(error)[:300]}") from error
        except Failure as failure:
            return case, failure
        return case, None

    run(name, attempt, description)


def main_checked(name, check, description, threads=1):
    """For fuzzers that draw and check in one step: `check(number, rng, loop)` returns the input as it is to be
    shown and what broke (None when nothing did). `threads` workers share the cases, each with its own event loop."""
    run(name, lambda number, rng, loop, replay: check(number, rng, loop), description, threads)


def run(name, attempt, description, threads=None):
    """The command line and the time-boxed loop: `attempt(number, rng, loop, replay)` gives (input, problem)."""
    parser = argparse.ArgumentParser(prog=f"fuzz_{name}", description=description)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--iterations", type=int, default=None)
    parser.add_argument("--case", type=int, default=None, help="replay one case of the seed, printing its input")
    parser.add_argument("--progress", default=None, help="a file the case about to run is written to")
    if threads is not None:
        parser.add_argument("--threads", type=int, default=threads, help="workers sharing the cases")
    args = parser.parse_args()
    # The parts log and warn about what they are fed (sqlglot's fallbacks, deprecated classes): noise here.
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")

    progress = os.open(args.progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if args.progress else None
    first = args.case if args.case is not None else 0
    last = first + 1 if args.case is not None else args.iterations
    deadline = time.monotonic() + args.seconds
    state = {"next": first, "done": 0, "failure": None}
    guard = threading.Lock()

    def worker():
        loop = asyncio.new_event_loop()
        try:
            while True:
                with guard:
                    number = state["next"]
                    if (state["failure"] is not None or (last is not None and number >= last)
                            or (args.case is None and time.monotonic() >= deadline)):
                        return
                    state["next"] += 1
                    if progress is not None:
                        os.pwrite(progress, f"seed={args.seed} case={number}\n".encode().ljust(40), 0)
                try:
                    shown, problem = attempt(number, random.Random(f"{args.seed}/{number}"), loop,
                                             args.case is not None)
                except Exception as error:  # a fault of the check itself still ends the run as a failure
                    shown, problem = "(not drawn)", Failure(f"unexpected {type(error).__name__}: {error}")
                    problem.__cause__ = error
                with guard:
                    state["done"] += 1
                    if problem is not None and state["failure"] is None:
                        state["failure"] = (number, shown, problem)
        finally:
            loop.close()

    workers = [threading.Thread(target=worker) for _ in range(max(1, args.threads if threads is not None else 1))]
    if len(workers) == 1:
        worker()  # on the main thread, as a plain program runs it
    else:
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
    if state["failure"] is not None:
        number, shown, problem = state["failure"]
        if isinstance(problem, BaseException) and problem.__cause__ is not None:
            traceback.print_exception(problem.__cause__, file=sys.stdout)
        # The last line, which the runner shows: where to replay it, what broke, and the input.
        print(f"fuzz_{name}: seed={args.seed} case={number} failed: {problem}; input={short_repr(shown)}", flush=True)
        sys.exit(1)
    print(f"fuzz_{name}: {state['done']} inputs, 0 failures", flush=True)
