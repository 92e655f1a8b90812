"""The foundation library's UTF-8 well-formedness check agrees with CPython's
strict UTF-8 decoder, on random byte strings and on the fuzz target's seeds."""

import pathlib
import random

import pytest

import zerin_testing

SEEDS = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "utf8_fuzz"

# Pieces that random strings are made of: good characters of every length
# and the classic faults (cut, overlong, surrogate, beyond U+10FFFF, stray
# continuation and lead bytes that never start a character).
GOOD = ["a", "\t", "\x7f", "\x80", "é", "\u07ff", "\u0800", "€", "\ud7ff",
        "\ue000", "\ufffd", "\uffff", "\U00010000", "😀", "\U0010ffff"]
BAD = [b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc0\x80", b"\xc1\xbf",
       b"\xe0\x80\x80", b"\xf0\x80\x80\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf",
       b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\x80", b"\xbf", b"\xfe",
       b"\xff", b"\xf8\x88\x80\x80\x80"]


def strict_prefix(data):
    """Length of the longest prefix CPython decodes strictly."""
    try:
        data.decode("utf-8", "strict")
        return len(data)
    except UnicodeDecodeError as error:
        return error.start


def random_text(rng):
    parts = []
    for _ in range(rng.randrange(0, 40)):
        roll = rng.random()
        if roll < 0.6:
            parts.append(rng.choice(GOOD).encode("utf-8"))
        elif roll < 0.7:
            parts.append(chr(rng.choice([rng.randrange(0x80, 0xd800),
                                         rng.randrange(0xe000, 0x110000)]))
                         .encode("utf-8"))
        elif roll < 0.85:
            parts.append(rng.choice(BAD))
        else:
            parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5))))
    return b"".join(parts)


@pytest.mark.parametrize("seed", range(4))
def test_random_strings_agree_with_the_strict_decoder(seed):
    rng = random.Random(seed)
    for _ in range(2500):
        data = random_text(rng)
        assert zerin_testing.utf8_valid_prefix_length(data) == strict_prefix(data), data


def test_fuzz_seeds_agree_with_the_strict_decoder():
    seeds = sorted(SEEDS.iterdir())
    assert seeds
    for path in seeds:
        data = path.read_bytes()
        # Every cut of a seed: truncated characters at each position.
        for end in range(len(data) + 1):
            assert (zerin_testing.utf8_valid_prefix_length(data[:end])
                    == strict_prefix(data[:end])), (path.name, end)
