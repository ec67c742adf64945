"""The native SHA-256 behind de-duplication, checked against hashlib for every block function this CPU has.

De-duplication only compares digests with each other, so a wrong digest could hide behind equal-content
tests; this drives the header directly through a small compiled program.
"""

import hashlib
import pathlib
import shutil
import subprocess

import pytest

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2] / "src"

DRIVER = r"""
#include "vorn_retrieval/chunk_processor/sha256.hpp"
#include <cstdio>
#include <vector>
using namespace vorn::chunks::sha256;

static void print(const Digest &d) { for (auto b : d) std::printf("%02x", b); }

int main() {
    std::vector<unsigned char> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 131 + 7);
    const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4999};
    int number = 0;
    for (const detail::Implementation *implementation : detail::available()) {
        for (size_t n : lengths) {
            for (size_t m : lengths) {
                Digest first, second;
                digest_pair(bytes.data(), n, first, bytes.data() + 1, m, second, *implementation);
                std::printf("pair %d %zu %zu ", number, n, m);
                print(first);
                std::printf(" ");
                print(second);
                std::printf(" ");
                print(digest(bytes.data() + 1, m, *implementation));
                std::printf("\n");
            }
        }
        // Batches around the lane count, with lengths that end lanes at different blocks; the bigger ones
        // hold many messages of each block count, and some longer than the counts that run in groups.
        const size_t batches[][2] = {{1, 700}, {2, 700}, {15, 700}, {16, 700}, {17, 700}, {40, 700}, {333, 700},
                                     {1000, 700}, {300, 4900}};
        for (const auto &[count, longest] : batches) {
            std::vector<Bytes> inputs;
            for (size_t i = 0; i < count; ++i) {
                size_t length = (i * 7919 + count) % longest;
                inputs.push_back(Bytes{bytes.data() + i % 64, length});
            }
            std::vector<Digest> out(count);
            digest_batch(inputs.data(), count, out.data(), *implementation);
            for (size_t i = 0; i < count; ++i) {
                std::printf("batch %d %zu %zu ", number, i % 64, inputs[i].size);
                print(out[i]);
                std::printf("\n");
            }
        }
        ++number;
    }
}
"""


def cpu_flags():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


@pytest.fixture(scope="module")
def driver_output(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("digest")
    (folder / "driver.cpp").write_text(DRIVER)
    subprocess.run(
        [compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", f"-I{SOURCE_ROOT}", "driver.cpp", "-o", "driver"],
        cwd=folder, check=True, capture_output=True,
    )
    return subprocess.run([folder / "driver"], check=True, capture_output=True, text=True).stdout.splitlines()


def test_every_block_function_this_cpu_runs_is_checked(driver_output):
    flags = cpu_flags()
    expected = 1 + ("sha_ni" in flags) + ({"avx512f", "avx512bw"} <= flags)
    assert {line.split()[1] for line in driver_output} == {str(n) for n in range(expected)}


def test_single_paired_and_batched_digests_equal_hashlib(driver_output):
    data = bytes((i * 131 + 7) & 0xFF for i in range(5000))
    pairs = [line.split()[2:] for line in driver_output if line.startswith("pair ")]
    batched = [line.split()[2:] for line in driver_output if line.startswith("batch ")]
    assert pairs and batched
    for first_length, second_length, first, second, single in pairs:
        n, m = int(first_length), int(second_length)
        assert first == hashlib.sha256(data[:n]).hexdigest(), (n, m)
        assert second == single == hashlib.sha256(data[1 : 1 + m]).hexdigest(), (n, m)
    for offset, length, digest in batched:
        start, size = int(offset), int(length)
        assert digest == hashlib.sha256(data[start : start + size]).hexdigest(), (start, size)
