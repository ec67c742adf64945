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
    const detail::Implementation *implementations[] = {&detail::portable, &detail::implementation()};
    for (const detail::Implementation *implementation : implementations) {
        for (size_t n : lengths) {
            for (size_t m : lengths) {
                Digest first, second;
                digest_pair(bytes.data(), n, first, bytes.data() + 1, m, second, *implementation);
                std::printf("%zu %zu ", n, m);
                print(first);
                std::printf(" ");
                print(second);
                std::printf(" ");
                print(digest(bytes.data() + 1, m, *implementation));
                std::printf("\n");
            }
        }
    }
}
"""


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


def test_single_and_paired_digests_equal_hashlib(driver_output):
    data = bytes((i * 131 + 7) & 0xFF for i in range(5000))
    assert len(driver_output) == 2 * 16 * 16
    for line in driver_output:
        first_length, second_length, first, second, single = line.split()
        n, m = int(first_length), int(second_length)
        assert first == hashlib.sha256(data[:n]).hexdigest(), line
        assert second == single == hashlib.sha256(data[1 : 1 + m]).hexdigest(), line
