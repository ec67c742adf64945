"""Runs every fuzz_*.py here, each in its own process, side by side on the machine's cores, with one seed and a share
of a time budget.

    python fuzz/run.py [--seconds TOTAL] [--seed N] [--jobs J]

Each fuzzer gets TOTAL divided by their count, and J of them (by default one for each core) run at a time, so the
run takes about TOTAL divided by the count when there are cores enough. Each prints one last line as it ends: its
count of inputs, or the seed, case and input that failed. A fuzzer that ends in a crash prints nothing of its own, so
the case it was running is read back from the progress file it keeps. Exits non-zero if any fuzzer failed. The
environment passes through untouched (PYTHONPATH, a sanitizer's LD_PRELOAD and options).
"""

import argparse
import concurrent.futures
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
# Start-up (imports under a sanitizer take seconds) and the case running when the budget ends.
GRACE_SECONDS = 120


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "(no output)"


def how_it_ended(returncode):
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def run_one(fuzzer, share, seed, scratch):
    """Runs one fuzzer; returns whether it passed, and its report: what it printed to stdout and to stderr, and the
    line that tells how it ended."""
    progress = pathlib.Path(scratch) / f"{fuzzer.stem}.progress"
    command = [sys.executable, str(fuzzer), "--seconds", f"{share:g}", "--progress", str(progress)]
    if seed is not None:
        command += ["--seed", str(seed)]
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=share + GRACE_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        output = (timeout.stdout or b"").decode(errors="replace") if isinstance(timeout.stdout, bytes) \
            else (timeout.stdout or "")
        where = progress.read_text().strip() if progress.exists() else "before its first case"
        return False, output, "", f"{fuzzer.stem}: did not end within {share + GRACE_SECONDS:g} s, at {where}"
    spent = time.monotonic() - started
    if done.returncode == 0:
        return True, "", "", f"{last_line(done.stdout)} ({spent:.0f} s)"
    if done.returncode == 1 and last_line(done.stdout).startswith(f"{fuzzer.stem}: seed="):
        return False, done.stdout, done.stderr, f"{fuzzer.stem}: FAILED: {last_line(done.stdout)}"
    where = progress.read_text().strip() if progress.exists() else "before its first case"
    return False, done.stdout, done.stderr, (f"{fuzzer.stem}: FAILED: {how_it_ended(done.returncode)} at {where}; "
                                             f"replay it with `{fuzzer.name} --seed <seed> --case <n>`")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=180.0, help="the budget for all fuzzers together")
    parser.add_argument("--seed", type=int, default=None, help="passed to every fuzzer (each has its own default)")
    parser.add_argument("--jobs", type=int, default=os.process_cpu_count() or 1, help="fuzzers run at a time")
    args = parser.parse_args()

    fuzzers = sorted(HERE.glob("fuzz_*.py"))
    if not fuzzers:
        print("no fuzzers found", file=sys.stderr)
        return 1
    share = args.seconds / len(fuzzers)
    failed = []
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        running = {pool.submit(run_one, fuzzer, share, args.seed, scratch): fuzzer for fuzzer in fuzzers}
        # Each report whole, as its fuzzer ends.
        for future in concurrent.futures.as_completed(running):
            passed, output, errors, ended = future.result()
            print(output, end="", flush=True)
            print(errors, end="", file=sys.stderr, flush=True)
            print(ended, flush=True)
            if not passed:
                failed.append(running[future].stem)
    if failed:
        print(f"fuzzers failed: {', '.join(sorted(failed))}")
    # The closing line in the form test runners end on, so a log read from its end counts the fuzzers too.
    print(f"fuzzers: {len(fuzzers) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
