"""Value mergers: picking, joining, and joining neighbouring texts without what they repeat."""

import inspect
import random

import pytest

from vorn_retrieval.chunk_processor.mergers import (
    _find_overlap,
    _get_common_prefix,
    concatenate,
    merge_overlapping_strings,
    pick_first,
    pick_last,
)


# Plain statements of the rules, for comparing on many generated inputs.
def find_overlap_by_rule(first, second, min_overlap=1, max_window=200):
    first_window = first[-max_window:] if max_window > 0 else ""
    second_window = second[:max_window] if max_window > 0 else ""
    for length in range(min(len(first_window), len(second_window)), max(min_overlap, 1) - 1, -1):
        if first_window[len(first_window) - length:] == second_window[:length]:
            return first_window[len(first_window) - length:]
    return ""


def common_prefix_by_rule(strings):
    lines = [text.splitlines(keepends=True) for text in strings]
    prefix = []
    for position in range(min((len(text_lines) for text_lines in lines), default=0)):
        line = lines[0][position]
        if any(text_lines[position] != line for text_lines in lines):
            break
        if line.endswith("\n") or (all(position == len(t) - 1 for t in lines) and prefix):
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def merge_by_rule(values, delimiter="\n", min_overlap=1, max_window=200):
    texts = [str(value) for value in values]
    prefix = common_prefix_by_rule(texts)
    texts = [text[len(prefix):] for text in texts]
    for i in range(len(texts) - 1):
        overlap = find_overlap_by_rule(texts[i], texts[i + 1], min_overlap, max_window)
        if overlap:
            texts[i] = texts[i][: -len(overlap)]
    pieces = [piece.strip() for piece in [prefix, *texts]]
    return delimiter.join(piece for piece in pieces if piece)


@pytest.mark.parametrize(
    ("values", "first", "last"),
    [([], None, None), (None, None, None), ([7], 7, 7), (["a", None, "c"], "a", "c"), ((1, 2), 1, 2)],
)
def test_pick_first_and_last(values, first, last):
    assert pick_first(values) == first
    assert pick_last(values) == last


@pytest.mark.parametrize(
    ("delimiter", "values", "expected"),
    [
        (None, ["a", "b", "c"], "a-b-c"),
        (None, [1, 2], "1-2"),
        (None, [], ""),
        (None, ["only"], "only"),
        (None, ["a", "", "b"], "a--b"),
        (", ", ["x", 1.5, None], "x, 1.5, None"),
    ],
)
def test_concatenate(delimiter, values, expected):
    merger = concatenate() if delimiter is None else concatenate(delimiter)
    assert merger(values) == expected


def test_factories_make_a_new_merger_per_call_and_capture_their_arguments():
    assert concatenate() is not concatenate()
    assert concatenate.__name__ == "concatenate"
    assert concatenate("+").__name__ == "_concat_with_delimiter"
    assert merge_overlapping_strings().__name__ == "_merge_overlapping_strings"
    assert list(inspect.signature(concatenate("+")).parameters) == ["values"]
    assert str(inspect.signature(merge_overlapping_strings)) == "(delimiter='\\n', min_overlap=1, max_window=200)"
    joined, spaced = concatenate("+"), concatenate(" ")
    assert (joined(["a", "b"]), spaced(["a", "b"]), joined(["c", "d"])) == ("a+b", "a b", "c+d")


LONG = "a" + "b" * 249  # its last 200 characters never start it

MERGES = [
    # (values, settings, expected)
    (["Title\nA B C", "Title\nC D E"], {}, "Title\nA B\nC D E"),
    (["Hello World!", "World! It is beautiful", "beautiful today, isn't it?"], {},
     "Hello\nWorld! It is\nbeautiful today, isn't it?"),
    (["L1\nL2\nL3", "L1\nL2\nL3"], {}, "L1\nL2\nL3"),
    (["same line", "same line"], {}, "same line"),
    ([LONG, LONG], {}, LONG + "\n" + LONG),
    (["H1\nH2\nfoo", "H1\nH2\nbar"], {}, "H1\nH2\nfoo\nbar"),
    (["A\nB", "A\nB"], {}, "A\nB"),
    (["A\nB", "A\nB\nC"], {}, "A\nB\nC"),
    (["A\nB", "A\nBC"], {}, "A\nBC"),
    (["abc", "abcdef"], {}, "abcdef"),
    (["a", "   \n\t ", "b"], {}, "a\nb"),
    ([], {}, ""),
    (["  lone line  "], {}, "lone line"),
    (["H\r\nX", "H\r\nY"], {}, "H\nX\nY"),
    (["H\rX", "H\rY"], {}, "H\rX\nH\rY"),
    (["H\u2028X", "H\u2028Y"], {}, "H\u2028X\nH\u2028Y"),
    (["\u3000word\u00a0\x1c"], {}, "word"),
    (["é😀abc", "abcdef"], {}, "é😀\nabcdef"),
    (["xab", "abx"], {"min_overlap": 3}, "xab\nabx"),
    (["xab", "abx"], {"min_overlap": 0}, "x\nabx"),
    (["xabc", "abcx"], {"max_window": 2}, "xabc\nabcx"),
    (["xabc", "abcx"], {"max_window": 0}, "xabc\nabcx"),
    (["one two", "two three"], {"delimiter": " | "}, "one | two three"),
    ([1, 2], {}, "1\n2"),
    ([1, 12], {}, "12"),
]


@pytest.mark.parametrize(("values", "settings", "expected"), MERGES)
def test_merge_overlapping_strings(values, settings, expected):
    given = list(values)
    assert merge_overlapping_strings(**settings)(given) == expected
    assert merge_by_rule(values, **settings) == expected
    assert given == values


@pytest.mark.parametrize("settings", [{"max_window": None}, {"min_overlap": 1.5}, {"min_overlap": "1"}])
def test_overlap_settings_are_read_only_when_neighbours_are_compared(settings):
    # The factory only captures its settings; a merge without a pair of neighbours never reads them.
    merger = merge_overlapping_strings(**settings)
    assert merger([]) == ""
    assert merger(["  alone \n"]) == "alone"
    with pytest.raises(TypeError):
        merger(["one", "two"])


@pytest.mark.parametrize(
    ("first", "second", "settings", "expected"),
    [
        ("xaba", "abay", {}, "aba"),
        ("xab", "abx", {"min_overlap": 3}, ""),
        ("", "abc", {}, ""),
        ("abc", "abc", {"max_window": 2}, ""),
        ("zzabc", "abcyy", {"max_window": 3}, "abc"),
        ("aaaa", "aaab", {}, "aaa"),
    ],
)
def test_find_overlap(first, second, settings, expected):
    assert _find_overlap(first, second, **settings) == expected


@pytest.mark.parametrize(
    ("strings", "expected"),
    [
        ([], ""),
        (["", "x"], ""),
        (["one line", "one line"], ""),
        (["A\nB", "A\nB"], "A\nB"),
        (["A\nB", "A\nB\n"], "A\n"),
        (["A\r\nB\rC", "A\r\nB\rD"], "A\r\n"),
        (["A\nB\n", "A\nB\n", "A\nC\n"], "A\n"),
    ],
)
def test_get_common_prefix(strings, expected):
    assert _get_common_prefix(strings) == expected


def test_generated_inputs_follow_the_rules():
    # Small alphabets with every kind of line boundary and white space make repeats, long partial
    # matches and periodic texts common, which is where a linear search could go wrong.
    rng = random.Random(6)
    pieces = ["a", "b", "ab", "\n", "\r", "\r\n", "\x0b", "\x1c", "\x85", "\u2028", " ", "\t", "é", "€", "😀"]

    def text(limit):
        return "".join(rng.choice(pieces) for _ in range(rng.randint(0, limit)))

    for _ in range(3000):
        first, second = text(40), text(40)
        if rng.random() < 0.5:
            second = first[rng.randint(0, len(first)):] + second
        if rng.random() < 0.2:
            unit = rng.choice(["a", "ab", "aab"])
            first, second = unit * rng.randint(0, 120), unit * rng.randint(0, 120) + rng.choice(["", "b", "x"])
        min_overlap, max_window = rng.randint(0, 4), rng.choice([0, 1, 3, 7, 50, 200])
        assert _find_overlap(first, second, min_overlap, max_window) == find_overlap_by_rule(
            first, second, min_overlap, max_window)

        shared = text(12)
        strings = [shared + text(10) for _ in range(rng.randint(0, 4))]
        assert _get_common_prefix(strings) == common_prefix_by_rule(strings)
        delimiter = rng.choice(["\n", "-", "", "€ "])
        merged = merge_overlapping_strings(delimiter, min_overlap, max_window)(strings)
        assert merged == merge_by_rule(strings, delimiter, min_overlap, max_window)
