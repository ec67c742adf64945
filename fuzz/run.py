"""Runs every fuzz_*.py here, each in its own process, with one seed and a share of a time budget.

    python fuzz/run.py [--seconds TOTAL] [--seed N]

Each fuzzer gets TOTAL divided by their count and prints one last line: its count of inputs, or the seed, case
and input that failed. A fuzzer that ends in a crash prints nothing of its own, so the case it was running is read
back from the progress file it keeps. Exits non-zero if any fuzzer failed. The environment passes through
untouched (PYTHONPATH, a sanitizer's LD_PRELOAD and options).
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=180.0, help="the budget for all fuzzers together")
    parser.add_argument("--seed", type=int, default=None, help="passed to every fuzzer (each has its own default)")
    args = parser.parse_args()

    fuzzers = sorted(HERE.glob("fuzz_*.py"))
    if not fuzzers:
        print("no fuzzers found", file=sys.stderr)
        return 1
    share = args.seconds / len(fuzzers)
    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        for fuzzer in fuzzers:
            progress = pathlib.Path(scratch) / f"{fuzzer.stem}.progress"
            command = [sys.executable, str(fuzzer), "--seconds", f"{share:g}", "--progress", str(progress)]
            if args.seed is not None:
                command += ["--seed", str(args.seed)]
            started = time.monotonic()
            try:
                done = subprocess.run(command, capture_output=True, text=True, errors="replace",
                                      timeout=share + GRACE_SECONDS)
            except subprocess.TimeoutExpired as timeout:
                output = (timeout.stdout or b"").decode(errors="replace") if isinstance(timeout.stdout, bytes) \
                    else (timeout.stdout or "")
                where = progress.read_text().strip() if progress.exists() else "before its first case"
                print(f"{fuzzer.stem}: did not end within {share + GRACE_SECONDS:g} s, at {where}")
                print(output, end="")
                failed.append(fuzzer.stem)
                continue
            spent = time.monotonic() - started
            if done.returncode == 0:
                print(f"{last_line(done.stdout)} ({spent:.0f} s)")
                continue
            failed.append(fuzzer.stem)
            print(done.stdout, end="")
            print(done.stderr, end="", file=sys.stderr)
            if done.returncode == 1 and last_line(done.stdout).startswith(f"{fuzzer.stem}: seed="):
                print(f"{fuzzer.stem}: FAILED: {last_line(done.stdout)}")
            else:
                where = progress.read_text().strip() if progress.exists() else "before its first case"
                print(f"{fuzzer.stem}: FAILED: {how_it_ended(done.returncode)} at {where}; replay it with "
                      f"`{fuzzer.name} --seed <seed> --case <n>`")
    if failed:
        print(f"fuzzers failed: {', '.join(failed)}")
    # The closing line in the form test runners end on, so a log read from its end counts the fuzzers too.
    print(f"fuzzers: {len(fuzzers) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
