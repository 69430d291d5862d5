"""orvex.ordinex.order_key and case_order_key: byte strings whose plain
comparison is cmp's (case_cmp's) order. A seeded differential against the
comparer, the numbers in exact order (the one place where cmp differs), the
prefix property, the refusals, dicts against the interpreter's own order of
the decoded dicts (on 2), and a byte-ordered store (SQLite)."""
import math
import random
import struct
import sys
import unittest

import parity_cases
from helpers import LONG, PY3, be32, sign, skip, three_way, x_parcel
from orvex import ordinex, parcel
from orvex.parcel import pack, unpack

KEY_FUNCTIONS = [(ordinex.order_key, ordinex.cmp), (ordinex.case_order_key, ordinex.case_cmp)]

# The debug interpreter's leak check runs each suite seven times, slowly: it
# needs the code paths, which a twentieth of the pairs walks, not the count.
PAIRS = 5000 if hasattr(sys, "gettotalrefcount") else 100000
SEED = 21


def key_order(key, a, b):
    """Plain byte comparison of two keys: cmp on 2, < and == on 3."""
    return three_way(key(a), key(b))


def refused(data):
    """Whether the parcel holds a NaN or a user object: keys refuse both."""
    for _, code, payload, _ in parity_cases.walk(data):
        if code == b"X" or (code == b"f" and math.isnan(struct.unpack(">d", payload)[0])):
            return True
    return False


def double_meets(parcels):
    """Whether a long outside dicts that no double holds can meet a float as
    the double it rounds to: cmp compares them so (the documented
    difference), and 2.6 rounds a step off now and then."""
    return parity_cases.rounded_apart(parcels, outside_dicts=True, beyond_doubles=True)


def record(rng):
    """A record as the appliance stores them: a name of a few, a number, a
    float, a tag."""
    name = rng.choice((b"alice", b"Alice", b"bob", b"BOB", b"carol", b"al", b"alice\x00x"))
    return (name, rng.randint(-3, 3), rng.choice((0.5, -1.0, 2.0 ** 53, 1e300)),
            rng.choice((b"", b"a", b"A")))


NUMBER_EDGES = [0, -0.0, 0.0, 1, True, False, 1.0, -1, 2 ** 31 - 1, 2 ** 31, -2 ** 31,
                -2 ** 31 - 1, 2 ** 53, 2 ** 53 + 1, 2.0 ** 53, -2 ** 53 - 1, -2.0 ** 53,
                2 ** 63, -2 ** 63, 2.0 ** 63, 2 ** 64, -2 ** 64, 2 ** 64 + 1, 10 ** 400,
                -10 ** 400, 10 ** 400 + 1, float("inf"), float("-inf"), 0.5, -0.5,
                5e-324, -5e-324, 1.7976931348623157e308, 2 ** 1024, 2 ** 1024 - 1,
                1e-300, 3.25, 255, 256, 65535, 65536]


class Differential(unittest.TestCase):
    """Seeded pairs of parcels, mostly alike but for one difference: the key
    order equals cmp's (case_cmp's) wherever no long meets a float as a
    double, and keys refuse only NaN and user objects."""

    def pairs(self, rng):
        ordinex_cases = parity_cases.Ordinex()
        for i in range(PAIRS):
            roll = i % 10
            if roll < 6:
                values = ordinex_cases.pair(rng)
            elif roll < 8:
                values = ordinex_cases.numbers(rng)
            elif roll < 9:
                a = record(rng)
                values = (a, parity_cases.close(rng, a))
            else:
                values = ((rng.choice(NUMBER_EDGES), record(rng)),
                          (rng.choice(NUMBER_EDGES), record(rng)))
            yield [parity_cases.parcel_of(rng, pack, v, broken=0) for v in values]

    def test_keys_order_as_cmp(self):
        rng = random.Random(SEED)
        checked = excused = refusals = 0
        failures = []
        for a, b in self.pairs(rng):
            if refused(a) or refused(b):
                refusals += 1
                for key, _ in KEY_FUNCTIONS:
                    for data in (a, b):
                        if refused(data):
                            self.assertRaises(ValueError, key, data)
                        else:
                            key(data)
                continue
            apart = double_meets([a, b])
            for key, compare in KEY_FUNCTIONS:
                got = key_order(key, a, b)
                try:
                    want = compare(a, b)
                except OverflowError:
                    want = None
                if got != want:
                    if apart:
                        excused += 1
                    else:
                        failures.append("%s(%r, %r): keys %d, comparer %r"
                                        % (key.__name__, a, b, got, want))
                else:
                    checked += 1
        sys.stderr.write("order keys: %d pairs, %d comparisons agreed, %d where a long met a "
                         "float as a double, %d pairs refused\n"
                         % (PAIRS, checked, excused, refusals))
        self.assertEqual(failures[:5], [])
        self.assertTrue(checked > PAIRS)


class Numbers(unittest.TestCase):
    def test_exact_order(self):
        # Every edge against every other: the key order is the exact order,
        # which the interpreter's own comparison of the numbers gives.
        for key, _ in KEY_FUNCTIONS:
            for a in NUMBER_EDGES:
                for b in NUMBER_EDGES:
                    self.assertEqual(key_order(key, pack(a), pack(b)), three_way(a, b),
                                     (a, b))

    def test_equal_numbers_share_a_key(self):
        groups = [[1, LONG(1), 1.0, True, b"L\x01\x01", b"I\x00\x01", b"M\x00\x00\x00\x01\x01"],
                  [0, -0.0, False, b"L\x00", b"L\x02\x00\x00"],
                  [2 ** 64, float(2 ** 64)], [-2 ** 63, -2.0 ** 63]]
        for group in groups:
            parcels = [v if isinstance(v, bytes) else pack(v) for v in group]
            keys = set(ordinex.order_key(p) for p in parcels)
            self.assertEqual(len(keys), 1, group)

    def test_the_documented_difference(self):
        a, b = pack(2 ** 53 + 1), pack(2.0 ** 53)
        self.assertEqual(ordinex.cmp(a, b), 0)
        self.assertEqual(key_order(ordinex.order_key, a, b), 1)
        self.assertRaises(OverflowError, ordinex.cmp, pack(10 ** 400), pack(1.0))
        self.assertEqual(key_order(ordinex.order_key, pack(10 ** 400), pack(float("inf"))), -1)


class Strings(unittest.TestCase):
    def test_byte_order_with_zero_bytes(self):
        # Every string of up to 4 bytes from an alphabet with NUL, and runs
        # of zeros past the one-byte counts.
        alphabet = [b"", b"\x00", b"\x01", b"a", b"\xff"]
        strings = set([b""])
        for _ in range(4):
            strings |= set(s + c for s in strings for c in alphabet)
        strings |= set([b"\x00" * n + t for n in (125, 126, 127, 300) for t in (b"", b"a")])
        strings = sorted(strings)
        keys = [ordinex.order_key(pack(s)) for s in strings]
        self.assertEqual(sorted(keys), keys)
        self.assertEqual(len(set(keys)), len(keys))
        for s in strings:
            self.assertTrue(len(ordinex.order_key(pack((s,)))) <= len(s) + 8 + len(s) // 2)

    def test_case_folding(self):
        a, b = pack((b"ABC", 1)), pack((b"abc", 1))
        self.assertNotEqual(ordinex.order_key(a), ordinex.order_key(b))
        self.assertEqual(ordinex.case_order_key(a), ordinex.case_order_key(b))
        # No folding inside dicts.
        a, b = pack({1: b"ABC"}), pack({1: b"abc"})
        self.assertEqual(key_order(ordinex.case_order_key, a, b), ordinex.case_cmp(a, b))
        self.assertEqual(ordinex.case_cmp(a, b), -1)


class Prefix(unittest.TestCase):
    """A sequence's key without its last byte begins the keys of exactly the
    sequences of its kind that begin with equal elements."""

    def test_prefix_property(self):
        rng = random.Random(SEED + 1)
        for _ in range(3000):
            head = [parity_cases.ordered_value(rng, 2) for _ in range(rng.randint(0, 3))]
            head = [v for v in head if not refused(pack(v))]
            kind = rng.choice((tuple, list))
            prefix = ordinex.order_key(pack(kind(head)))[:-1]
            for _ in range(4):
                other = list(head)
                roll = rng.random()
                if other and roll < 0.3:
                    at = rng.randrange(len(other))
                    other[at] = parity_cases.close(rng, other[at])
                elif roll < 0.5:
                    other = other[:rng.randint(0, len(other))]
                other.extend(parity_cases.ordered_value(rng, 1) for _ in range(rng.randint(0, 2)))
                other_kind = kind if rng.random() < 0.9 else rng.choice((tuple, list))
                data = pack(other_kind(other))
                if refused(data) or double_meets([data, pack(kind(head))]):
                    continue
                begins = (other_kind is kind and len(other) >= len(head) and
                          ordinex.cmp(pack(kind(other[:len(head)])), pack(kind(head))) == 0)
                self.assertEqual(ordinex.order_key(data).startswith(prefix), begins,
                                 (head, other))


class Refusals(unittest.TestCase):
    def test_refused_values_name_what_and_where(self):
        nan = struct.pack(">d", float("nan"))
        user = x_parcel(b"N.")
        cases = [
            (b"f" + nan, "NaN at offset 0 has no order key"),
            (b"t\x02i\x01f" + nan, "NaN at offset 4 has no order key"),
            (b"d\x01f" + nan + b"N", "NaN at offset 2 has no order key"),
            (b"d\x01Nf" + nan, "NaN at offset 3 has no order key"),
            (user, "user object (X) at offset 0 has no order key"),
            (b"c\x02N" + user, "user object (X) at offset 3 has no order key"),
            (b"d\x01i\x01" + user, "user object (X) at offset 4 has no order key"),
        ]
        for key, _ in KEY_FUNCTIONS:
            for data, message in cases:
                try:
                    key(data)
                except ValueError:
                    self.assertEqual(str(sys.exc_info()[1]), message)
                else:
                    self.fail("%r got a key" % data)

    def test_reader_errors_are_the_readers(self):
        # What cmp raises for a parcel against itself: the reader's errors,
        # and those of the dict it decodes (a count too large for the bytes,
        # a key it cannot hash, values too deep).
        deep = b"d\x01N" + b"t\x01" * parcel.MAX_DEPTH + b"N"
        broken = [b"s\x05ab", b"z", b"\xff", b"", b"t\x03i\x01", b"M\xff\xff\xff\xff",
                  b"T" + be32(-1), b"d\x02i\x01", b"d\x01]N", b"d\x01t\x01c\x00NN", deep, 5]
        for key, compare in KEY_FUNCTIONS:
            for data in broken:
                want = self.failure(compare, data, data)
                self.assertTrue(want)
                self.assertEqual(self.failure(key, data), want, data)

    def test_any_depth_outside_dicts(self):
        self.assertTrue(ordinex.order_key(b"t\x01" * 100000 + b"N").endswith(b"\x00" * 100000))

    def failure(self, func, *args):
        try:
            func(*args)
        except Exception:
            error = sys.exc_info()[1]
            return type(error), str(error)
        return None

    def test_trailing_bytes_are_ignored(self):
        self.assertEqual(ordinex.order_key(b"i\x07trailing"), ordinex.order_key(b"i\x07"))


class Dicts(unittest.TestCase):
    """Dicts of equal counts order as the interpreter orders the decoded
    dicts: on 2, its own cmp."""

    def test_against_the_interpreters_cmp(self):
        if PY3:
            skip(self, "Python 3 does not order dicts; test_ordinex_dicts holds its order")
            return
        rng = random.Random(SEED + 2)
        for _ in range(20000):
            n = rng.randint(0, 4)
            a = dict((parity_cases.mixed_key(rng), parity_cases.ordered_value(rng, 2, True))
                     for _ in range(n))
            b = parity_cases.close_dict(rng, a)
            if len(a) != len(b):
                continue
            pa, pb = pack(a), pack(b)
            if refused(pa) or refused(pb):
                continue
            for key, _ in KEY_FUNCTIONS:
                self.assertEqual(key_order(key, pa, pb), cmp(a, b), (a, b))

    def test_merged_keys(self):
        # 1 and True are one key; the last value stays, as in the decoded dict.
        cases = [(b"d\x02i\x01N1N", b"d\x02i\x01Ni\x02N", -1),
                 (b"d\x02i\x01N1i\x05", b"d\x02i\x01Ni\x02N", -1),
                 (b"d\x02i\x01N1N", b"d\x01i\x01N", 1),
                 (b"d\x02i\x01i\x09i\x01i\x02", b"d\x02i\x01i\x02i\x01i\x02", 0)]
        for a, b, want in cases:
            for key, compare in KEY_FUNCTIONS:
                self.assertEqual(compare(a, b), want)
                self.assertEqual(key_order(key, a, b), want, (a, b))


class Store(unittest.TestCase):
    """Records with their keys in an SQLite table indexed on the key: ORDER
    BY key is cmp's order, and a range over a key's prefix finds exactly the
    records that begin with its fields."""

    def test_sqlite(self):
        try:
            import sqlite3
        except ImportError:
            skip(self, "this interpreter has no sqlite3")
            return
        blob = sqlite3.Binary
        rng = random.Random(SEED + 3)
        records = [pack(record(rng)) for _ in range(3000)]
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE records (key BLOB, parcel BLOB)")
        db.execute("CREATE INDEX by_key ON records (key)")
        db.executemany("INSERT INTO records VALUES (?, ?)",
                       [(blob(ordinex.order_key(p)), blob(p)) for p in records])
        stored = [bytes(row[0]) for row in db.execute("SELECT parcel FROM records ORDER BY key")]
        self.assertEqual(sorted(stored), sorted(records))
        for earlier, later in zip(stored, stored[1:]):
            self.assertTrue(ordinex.cmp(earlier, later) <= 0)
        for name in (b"alice", b"Alice", b"al", b"alice\x00x", b"nobody"):
            prefix = ordinex.order_key(pack((name,)))[:-1]
            found = [bytes(row[0]) for row in db.execute(
                "SELECT parcel FROM records WHERE key >= ? AND key < ? ORDER BY key",
                (blob(prefix), blob(prefix + b"\xff")))]
            want = [p for p in stored if unpack(p)[0] == name]
            self.assertEqual(found, want)


if __name__ == "__main__":
    unittest.main()
