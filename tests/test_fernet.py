"""cipherel.Fernet and MultiFernet: tokens byte for byte as the published
vector and as the reference implementation of the format (the cryptography
package: in this interpreter where it imports, else in a Python 3 child that
answers for it, as on Python 2), tampered, expired and future tokens, the
rules for keys and arguments, rotation, and the hygiene of the key-holding
objects: no key shown, no pickles or copies, the key wiped when the object
dies, one object shared by threads."""
import binascii
import copy
import json
import os
import pickle
import re
import subprocess
import sys
import time
import traceback
import unittest

import cipherel
from cipherel import Fernet, InvalidToken, MultiFernet
from helpers import CLASS_WORD, PY3, builtins, in_threads, skip

try:
    import cPickle
except ImportError:
    cPickle = pickle

LOCK_RELEASE = 64 * 1024  # the objects release the interpreter lock from this length up
HAVE_GC = 1 << 14
MAX_TIME = 2 ** 64 - 1

# The published example of the format.
KEY = b"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="
HELLO_TIME = 499162800
HELLO_IV = bytes(bytearray(range(16)))
HELLO_TOKEN = (b"gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwO"
               b"z7JcbmrR64jVmpU4IwqDA==")
OTHER_KEY = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


def data(size, seed=0):
    """`size` bytes whose blocks differ, zero bytes among them."""
    return bytes(bytearray((i * 131 + seed * 17 + 7) % 256 for i in range(size)))


# Texts, timestamps and IVs whose tokens both implementations must make alike.
TEXTS = [b"", b"x", data(15), data(16), data(17), data(1024), b"\0" * 20 + b"a\0b",
         data(LOCK_RELEASE + 5)]
TIMES = [0, HELLO_TIME, 2 ** 32, MAX_TIME]
IVS = [HELLO_IV, b"\xff" * 16]


def b64(raw):
    return binascii.b2a_base64(raw).strip().replace(b"+", b"-").replace(b"/", b"_")


def unb64(text):
    return binascii.a2b_base64(text.replace(b"-", b"+").replace(b"_", b"/"))


def hexed(raw):
    return binascii.hexlify(raw).decode("ascii")


def unhexed(text):
    return binascii.unhexlify(text.encode("ascii"))


# The reference's side of the interop checks, run as it is in this
# interpreter or in a Python 3 child: it reads a request (the key, the cases
# of fixed tokens, and tokens of ours to open) and answers with its tokens.
REFERENCE_SIDE = r"""
import binascii
from cryptography.fernet import Fernet as ReferenceFernet


def answer(request):
    unhex = lambda text: binascii.unhexlify(text.encode("ascii"))
    reference = ReferenceFernet(request["key"].encode("ascii"))
    fixed = [reference._encrypt_from_parts(unhex(text), when, unhex(iv)).decode("ascii")
             for text, when, iv in request["fixed"]]
    theirs = [reference.encrypt(unhex(text)).decode("ascii") for text in request["texts"]]
    opened = [binascii.hexlify(reference.decrypt(token.encode("ascii"))).decode("ascii")
              for token in request["ours"]]
    return {"fixed": fixed, "theirs": theirs, "opened": opened}
"""

CHILD_MAIN = REFERENCE_SIDE + r"""
import json, sys
json.dump(answer(json.load(sys.stdin)), sys.stdout)
"""

_answers = {}


def find_python3():
    for directory in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep):
        path = os.path.join(directory, "python3")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def reference_in_process():
    """The reference side's answer function where this interpreter has the
    package, else None."""
    try:
        namespace = {}
        exec(REFERENCE_SIDE, namespace)
        return namespace["answer"]
    except ImportError:
        return None


def ask_child(request):
    """The answer of a Python 3 child, or None where there is no Python 3 with
    the package. Its environment is the plain one: this interpreter's home,
    path and preloads are not for it."""
    python3 = find_python3()
    if not python3:
        return None
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    child = subprocess.Popen([python3, "-c", CHILD_MAIN], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = child.communicate(json.dumps(request).encode("ascii"))
    if child.returncode != 0:
        if b"ImportError" in err or b"ModuleNotFoundError" in err:
            return None
        raise AssertionError("the reference child failed:\n" + err.decode("utf-8", "replace"))
    return json.loads(out.decode("ascii"))


def fixed_cases():
    return [(text, when, iv) for text in TEXTS for when in TIMES[:2] for iv in IVS] + \
           [(TEXTS[2], when, HELLO_IV) for when in TIMES[2:]]


def reference_answer(test):
    """The reference's answer to this suite's request (made once a process:
    the refleak runner repeats suites), or None when the test was skipped."""
    if "answer" not in _answers:
        ours = Fernet(KEY)
        request = {
            "key": KEY.decode("ascii"),
            "fixed": [(hexed(t), when, hexed(iv)) for t, when, iv in fixed_cases()],
            "texts": [hexed(t) for t in TEXTS],
            "ours": [ours.encrypt(t).decode("ascii") for t in TEXTS],
        }
        answer = reference_in_process()
        _answers["answer"] = answer(request) if answer else ask_child(request)
    answer = _answers["answer"]
    if answer is None:
        missing = "neither this interpreter nor a python3 on PATH has the cryptography package"
        if os.environ.get("CI") == "true":  # CI installs it: a skip would hide the check
            test.fail(missing)
        skip(test, missing)
    return answer


class Interop(unittest.TestCase):
    def test_published_example(self):
        self.assertEqual(cipherel._fernet_encrypt_with_iv(KEY, b"hello", HELLO_TIME, HELLO_IV),
                         HELLO_TOKEN)
        f = Fernet(KEY)
        self.assertEqual(f.decrypt(HELLO_TOKEN), b"hello")
        self.assertEqual(f.decrypt_at_time(HELLO_TOKEN, 60, HELLO_TIME + 60), b"hello")
        self.assertEqual(f.extract_timestamp(HELLO_TOKEN), HELLO_TIME)

    def test_fixed_tokens_are_the_references_byte_for_byte(self):
        answer = reference_answer(self)
        if answer is None:
            return
        for (text, when, iv), theirs in zip(fixed_cases(), answer["fixed"]):
            ours = cipherel._fernet_encrypt_with_iv(KEY, text, when, iv)
            self.assertEqual(ours.decode("ascii"), theirs, (len(text), when, iv))

    def test_each_side_opens_the_others_tokens(self):
        answer = reference_answer(self)
        if answer is None:
            return
        f = Fernet(KEY)
        self.assertEqual([f.decrypt(t.encode("ascii")) for t in answer["theirs"]], TEXTS)
        self.assertEqual([unhexed(t) for t in answer["opened"]], TEXTS)


def failure(func, *args):
    """(type, args, str, native traceback entries) of a call that must fail."""
    try:
        func(*args)
    except Exception:
        exc, tb = sys.exc_info()[1:]
        entries = [e[2] for e in traceback.extract_tb(tb) if e[2].startswith("cipherel.")]
        return type(exc), exc.args, str(exc), entries
    raise AssertionError("%r returned instead of failing" % (args,))


class Tampering(unittest.TestCase):
    def setUp(self):
        self.f = Fernet(KEY)
        self.token = self.f.encrypt_at_time(b"attack at dawn", HELLO_TIME)
        self.raw = unb64(self.token)

    def assert_all_invalid(self, method, cases):
        """Every case fails alike: InvalidToken without message, one entry."""
        outcomes = set()
        for args in cases:
            outcome = failure(method, *args)
            self.assertTrue(outcome[0] is InvalidToken, (args, outcome))
            outcomes.add((outcome[0], outcome[1], outcome[2], tuple(outcome[3])))
        self.assertEqual(len(outcomes), 1, outcomes)
        self.assertEqual(outcomes.pop()[1:3], ((), ""))

    def test_every_flipped_bit(self):
        tokens = []
        for bit in range(len(self.raw) * 8):
            flipped = bytearray(self.raw)
            flipped[bit // 8] ^= 1 << (bit % 8)
            tokens.append((b64(bytes(flipped)),))
        self.assert_all_invalid(self.f.decrypt, tokens)
        self.assert_all_invalid(self.f.extract_timestamp, tokens)

    def test_every_cut(self):
        cuts = [(self.token[:n],) for n in range(len(self.token))]
        cuts += [(b64(self.raw[:n]),) for n in range(len(self.raw))]
        self.assert_all_invalid(self.f.decrypt, cuts)

    def test_other_faults(self):
        raw = self.raw
        standard = self.token.replace(b"-", b"+").replace(b"_", b"/")
        cases = [
            (Fernet(OTHER_KEY).encrypt(b"attack at dawn"),),
            (b64(b"\x81" + raw[1:]),),
            (b64(b"\x00" + raw[1:]),),
            (b64(raw + b"\0" * 16),),
            (b"",),
            (b"not base64 at all!",),
            (self.token + b"\n",),
            (b" " + self.token,),
            (self.token.rstrip(b"="),),
            (self.token + b"====",),
            (b"\x80" + self.token[1:],),
        ]
        if standard != self.token:
            cases.append((standard,))
        self.assert_all_invalid(self.f.decrypt, cases)

    def test_failures_of_every_kind_look_alike(self):
        # A stale token, a forged one, a future one and a malformed one.
        forged = bytearray(self.raw)
        forged[-1] ^= 1
        forged = b64(bytes(forged))
        cases = [
            (self.token, 10, HELLO_TIME + 11),
            (forged, 10, HELLO_TIME),
            (self.token, 10, HELLO_TIME - 61),
            (b"!!!!", 10, HELLO_TIME),
        ]
        self.assert_all_invalid(self.f.decrypt_at_time, cases)


class TimeChecks(unittest.TestCase):
    T = 10 ** 9

    def test_ttl_and_clock_skew(self):
        f = Fernet(KEY)
        token = f.encrypt_at_time(b"x", self.T)
        T = self.T
        cases = [
            # (ttl, current_time, opens)
            (None, 0, True),                 # no ttl: no time is checked
            (None, MAX_TIME * 2, True),
            (60, T + 60, True),
            (60, T + 61, False),             # expired
            (0, T, True),
            (0, T + 1, False),
            (60, T - 60, True),              # from the future, within the skew
            (60, T - 61, False),             # beyond it
            (-1, T - 1, True),
            (-1, T, False),
            (2 ** 100, 2 ** 99, True),       # values beyond 64 bits compare exactly
            (2 ** 100, 2 ** 100 + T + 1, False),
            (2 ** 100, -5, False),
            (60, -(2 ** 70), False),
            (MAX_TIME, MAX_TIME + T, True),
            (MAX_TIME, MAX_TIME + T + 1, False),
            (True, T + 1, True),
        ]
        for ttl, now, opens in cases:
            for target in (f, MultiFernet([Fernet(OTHER_KEY), f])):
                if opens:
                    self.assertEqual(target.decrypt_at_time(token, ttl, now), b"x", (ttl, now))
                else:
                    self.assertRaises(InvalidToken, target.decrypt_at_time, token, ttl, now)

    def test_edges_of_the_timestamp_range(self):
        f = Fernet(KEY)
        for when in (0, 1, 2 ** 63, MAX_TIME):
            token = f.encrypt_at_time(b"edge", when)
            self.assertEqual(f.extract_timestamp(token), when)
            self.assertEqual(f.decrypt_at_time(token, 0, when), b"edge")
            self.assertTrue(type(f.extract_timestamp(token)) in (int, type(2 ** 64)))
        self.assertTrue(type(f.extract_timestamp(f.encrypt_at_time(b"", 5))) is int)

    def test_now_is_the_clock(self):
        f = Fernet(KEY)
        before = int(time.time())
        stamp = f.extract_timestamp(f.encrypt(b"now"))
        self.assertTrue(before <= stamp <= int(time.time()) + 1, (before, stamp))
        self.assertEqual(f.decrypt(f.encrypt(b"now"), 60), b"now")
        old = f.encrypt_at_time(b"old", 1)
        future = f.encrypt_at_time(b"future", 2 ** 40)
        self.assertEqual(f.decrypt(old), b"old")
        self.assertEqual(f.decrypt(future, None), b"future")
        self.assertRaises(InvalidToken, f.decrypt, old, 60)
        self.assertRaises(InvalidToken, f.decrypt, future, 2 ** 50)

    def test_bad_times(self):
        f = Fernet(KEY)
        token = f.encrypt(b"x")
        message = "current_time must be from 0 to 2**64 - 1"
        for when in (-1, MAX_TIME + 1, -(2 ** 70), 2 ** 70):
            exc = failure(f.encrypt_at_time, b"x", when)
            self.assertEqual(exc[:3], (OverflowError, (message,), message), when)
        for call, args in [(f.encrypt_at_time, (b"x", 1.5)), (f.encrypt_at_time, (b"x", "1")),
                           (f.decrypt, (token, 1.5)), (f.decrypt_at_time, (token, 60, 1.0)),
                           (f.decrypt_at_time, (token, "60", 1)),
                           (f.decrypt_at_time, (token, None, None))]:
            self.assertTrue(failure(call, *args)[0] is TypeError, args)


BytesSub = type("BytesSub", (bytes,), {})
TEXT = type(u"")


class Keys(unittest.TestCase):
    def test_accepted(self):
        keys = [KEY, Fernet.generate_key()]
        if PY3:
            keys.append(KEY.decode("ascii"))
            self.assertEqual(Fernet(KEY.decode("ascii")).decrypt(HELLO_TOKEN), b"hello")
        for key in keys:
            f = Fernet(key)
            self.assertEqual(f.decrypt(f.encrypt(b"k")), b"k")

    def test_generated_keys(self):
        keys = [Fernet.generate_key() for _ in range(50)]
        self.assertEqual(set(type(k) for k in keys), set([bytes]))
        self.assertEqual(set(len(k) for k in keys), set([44]))
        self.assertEqual(len(set(keys)), len(keys))
        for key in keys:
            self.assertTrue(re.match(b"^[A-Za-z0-9_-]{43}=$", key), key)
            self.assertEqual(len(unb64(key)), 32)
        self.assertTrue(Fernet(KEY).generate_key() != Fernet.generate_key())

    def test_refused(self):
        message = "Fernet key must be 32 url-safe base64-encoded bytes."
        standard = b"cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="
        value_errors = [KEY[:43], KEY + b"=", standard, b"A" * 44, b"", data(32), KEY[:-1] + b" ",
                        b" " + KEY[:43], KEY + b"\n", b64(data(33)), b64(data(31))]
        if PY3:
            value_errors += [u"\xe9" * 44, u"\udcff" + KEY.decode("ascii")[1:],
                             KEY.decode("ascii")[:43]]
        for key in value_errors:
            self.assertEqual(failure(Fernet, key)[:3], (ValueError, (message,), message), key)
        type_errors = [None, 1, bytearray(KEY), BytesSub(KEY)]
        if hasattr(builtins, "memoryview"):  # not on 2.6
            type_errors.append(memoryview(KEY))
        if not PY3:
            type_errors.append(KEY.decode("ascii"))
        for key in type_errors:
            self.assertTrue(failure(Fernet, key)[0] is TypeError, key)


class Arguments(unittest.TestCase):
    def test_data_and_tokens_are_exactly_bytes(self):
        f = Fernet(KEY)
        m = MultiFernet([f])
        token = f.encrypt(b"x")
        msg = "Argument '%%s' has incorrect type (expected %s, got %%s)" % bytes.__name__
        cases = [
            (f.encrypt, (u"x",), msg % ("data", TEXT.__name__)),
            (f.encrypt, (None,), msg % ("data", "NoneType")),
            (f.encrypt, (bytearray(b"x"),), msg % ("data", "bytearray")),
            (f.encrypt_at_time, (BytesSub(b"x"), 1), msg % ("data", "BytesSub")),
            (f.decrypt, (token.decode("ascii"),), msg % ("token", TEXT.__name__)),
            (f.decrypt_at_time, (bytearray(token), 1, 1), msg % ("token", "bytearray")),
            (f.extract_timestamp, (None,), msg % ("token", "NoneType")),
            (m.encrypt, (u"x",), msg % ("data", TEXT.__name__)),
            (m.rotate, (token.decode("ascii"),), msg % ("msg", TEXT.__name__)),
            (f.encrypt, (), "encrypt() takes exactly 1 positional argument (0 given)"),
            (f.decrypt, (token, 1, 2), "decrypt() takes at most 2 positional arguments (3 given)"),
            (f.decrypt_at_time, (token, 1),
             "decrypt_at_time() takes exactly 3 positional arguments (2 given)"),
        ]
        for func, args, message in cases:
            self.assertEqual(failure(func, *args)[:3], (TypeError, (message,), message),
                             (func.__name__, args))

    def test_keywords(self):
        f = Fernet(key=KEY)
        token = f.encrypt_at_time(data=b"kw", current_time=5)
        self.assertEqual(f.decrypt(token=token, ttl=None), b"kw")
        self.assertEqual(f.decrypt_at_time(token, ttl=10, current_time=6), b"kw")
        # Version and timestamp: the first nine bytes, twelve characters.
        self.assertEqual(MultiFernet(fernets=[f]).rotate(msg=token)[:12], token[:12])

    def test_a_callers_dict_cleared_during_the_call(self):
        # On 2 f(**d) binds from the caller's own dict; a time whose
        # __index__ clears it must not free the data or token bound before.
        f = Fernet(KEY)
        tokens = [f.encrypt_at_time(b"A" * 40, 10), f.encrypt_at_time(b"B" * 40, 10)]
        junk = []

        class Clearing(object):
            def __init__(self, d):
                self.d = d

            def __index__(self):
                self.d.clear()
                junk.extend(b"".join([t[:1], t[1:]]) for t in tokens)
                return 10

        def fresh(value):  # a bytes object only the dict holds
            return b"".join([value[:1], value[1:]])

        cases = [
            (f.decrypt_at_time, lambda d: {"token": fresh(tokens[0]), "ttl": 100,
                                           "current_time": Clearing(d)}, b"A" * 40),
            (f.decrypt_at_time, lambda d: {"token": fresh(tokens[0]), "ttl": Clearing(d),
                                           "current_time": 10}, b"A" * 40),
            (f.encrypt_at_time, lambda d: {"data": fresh(b"C" * 40),
                                           "current_time": Clearing(d)}, b"C" * 40),
        ]
        for func, make, expected in cases:
            d = {}
            d.update(make(d))
            result = func(**d)
            if func == f.encrypt_at_time:
                result = f.decrypt(result)
            self.assertEqual(result, expected)

    def test_times_of_int_subclasses_count_by_value(self):
        class Sly(int):
            def __long__(self):
                return 5

            def __int__(self):
                return 5

        token = Fernet(KEY).encrypt_at_time(b"x", Sly(7))
        self.assertEqual(Fernet(KEY).extract_timestamp(token), 7)

    def test_seam_takes_exactly_sixteen_iv_bytes(self):
        for iv in (b"", b"x" * 15, b"x" * 17):
            exc = failure(cipherel._fernet_encrypt_with_iv, KEY, b"x", 1, iv)
            self.assertEqual(exc[:2], (ValueError, ("iv must be 16 bytes",)))


class Multi(unittest.TestCase):
    def setUp(self):
        self.first, self.second = Fernet(KEY), Fernet(OTHER_KEY)
        self.outsider = Fernet(Fernet.generate_key())
        self.multi = MultiFernet([self.first, self.second])

    def test_makes_with_the_first_and_opens_with_any(self):
        m = self.multi
        token = m.encrypt(b"multi")
        self.assertEqual(self.first.decrypt(token), b"multi")
        self.assertRaises(InvalidToken, self.second.decrypt, token)
        self.assertEqual(self.first.extract_timestamp(m.encrypt_at_time(b"m", 77)), 77)
        for f in (self.first, self.second):
            token = f.encrypt_at_time(b"either", 1000)
            self.assertEqual(m.decrypt(token), b"either")
            self.assertEqual(m.decrypt_at_time(token, 10, 1005), b"either")
            self.assertEqual(m.extract_timestamp(token), 1000)
        outsider = self.outsider.encrypt(b"no")
        for call in (m.decrypt, m.extract_timestamp, m.rotate):
            self.assertEqual(failure(call, outsider)[:3], (InvalidToken, (), ""))

    def test_rotate_keeps_the_timestamp_under_the_first_key(self):
        for text in (b"", b"rotate me", data(LOCK_RELEASE + 1)):
            old = self.second.encrypt_at_time(text, 12345)
            new = self.multi.rotate(old)
            self.assertEqual(self.first.decrypt(new), text)
            self.assertEqual(self.first.extract_timestamp(new), 12345)
            self.assertRaises(InvalidToken, self.second.decrypt, new)
            again = self.multi.rotate(new)
            self.assertEqual(self.first.decrypt(again), text)
            self.assertNotEqual(unb64(again)[9:25], unb64(new)[9:25])  # a fresh IV

    def test_keys_sharing_a_signing_half(self):
        # Signing halves alike, encryption halves not: the first key's
        # decryption fails its padding check and the second one's opens, as
        # in the reference. (With about one IV in 256 the twin's text would
        # pass the check: the IVs here are fixed.)
        raw = unb64(OTHER_KEY)
        twin = Fernet(b64(raw[:16] + raw[16:][::-1]))
        for text in (b"twin", data(100)):
            for iv in IVS:
                token = cipherel._fernet_encrypt_with_iv(OTHER_KEY, text, 1, iv)
                self.assertEqual(MultiFernet([twin, self.second]).decrypt(token), text)

    def test_construction(self):
        self.assertEqual(MultiFernet(f for f in [self.first]).decrypt(self.first.encrypt(b"g")),
                         b"g")
        message = "MultiFernet requires at least one Fernet instance"
        self.assertEqual(failure(MultiFernet, [])[:3], (ValueError, (message,), message))
        for fernets in ([self.first, b"x"], [self.multi], None, 3):
            self.assertTrue(failure(MultiFernet, fernets)[0] is TypeError, fernets)
        self.assertEqual(failure(MultiFernet, [self.first, KEY])[2],
                         "MultiFernet takes Fernet objects, not %s" % bytes.__name__)

    def test_holds_its_fernets(self):
        fernets = [Fernet(KEY)]
        m = MultiFernet(fernets)
        del fernets[:]
        self.assertEqual(m.decrypt(self.first.encrypt(b"kept")), b"kept")


class Hygiene(unittest.TestCase):
    def objects(self):
        f = Fernet(KEY)
        return [(f, "Fernet"), (MultiFernet([f]), "MultiFernet")]

    def test_nothing_shows_the_key(self):
        shared = ["__copy__", "__deepcopy__", "decrypt", "decrypt_at_time", "encrypt",
                  "encrypt_at_time", "extract_timestamp"]
        own = {"Fernet": shared + ["generate_key"], "MultiFernet": shared + ["rotate"]}
        for obj, name in self.objects():
            self.assertEqual(sorted(set(dir(obj)) - set(dir(object()))), sorted(own[name]))
            self.assertFalse(hasattr(obj, "__dict__"))
            self.assertRaises(AttributeError, setattr, obj, "key", KEY)
            self.assertTrue(re.match(r"<cipherel\.%s object at 0x[0-9a-fA-F]+>$" % name,
                                     repr(obj)))
            self.assertEqual(str(obj), repr(obj))

    def test_pickling_and_copying_are_refused(self):
        for obj, name in self.objects():
            cases = [(dumps, (obj, protocol), "can't pickle %s objects" % name)
                     for dumps in (pickle.dumps, cPickle.dumps) for protocol in (0, 1, 2)]
            cases += [(obj.__reduce__, (), "can't pickle %s objects" % name),
                      (obj.__reduce_ex__, (2,), "can't pickle %s objects" % name),
                      (copy.copy, (obj,), "can't copy %s objects" % name),
                      (copy.deepcopy, (obj,), "can't copy %s objects" % name)]
            for func, args, message in cases:
                self.assertEqual(failure(func, *args)[:3], (TypeError, (message,), message))

    def test_types(self):
        self.assertEqual(InvalidToken.__bases__, (Exception,))
        self.assertEqual(InvalidToken.__module__, "cipherel")
        self.assertTrue(InvalidToken.__doc__)
        for cls in (Fernet, MultiFernet):
            self.assertEqual(repr(cls), "<%s 'cipherel.%s'>" % (CLASS_WORD, cls.__name__))
            self.assertEqual(cls.__bases__, (object,))
            self.assertFalse(cls.__flags__ & HAVE_GC)
            self.assertTrue(cls.__doc__.startswith(cls.__name__ + "("))
            self.assertRaises(TypeError, type, "Sub", (cls,), {})

    def test_key_is_wiped_when_the_object_dies(self):
        child = subprocess.Popen([sys.executable, "-c", WIPE_REPORT], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        out, err = child.communicate()
        self.assertEqual(out.decode("ascii"), "True []\n", err)

    def test_threads_share_one_object(self):
        f = Fernet(KEY)
        m = MultiFernet([Fernet(OTHER_KEY), f])
        jobs = []
        for i, target in enumerate([f, f, m, m]):
            text = data(1 << 20, seed=i)
            jobs.append((target, text, f.encrypt(text)))

        def work(i):
            target, text, token = jobs[i]
            return [target.decrypt(target.encrypt(text)) == text and target.decrypt(token) == text
                    and target.extract_timestamp(token) == target.extract_timestamp(token)
                    for _ in range(3)]

        self.assertEqual(in_threads(work, len(jobs)), [[True] * 3] * len(jobs))


# The keys follow the object header. Once the object is freed its memory
# holds zeros, or whatever the allocator has put there since, but no word of
# them.
WIPE_REPORT = r"""
from __future__ import print_function
import binascii, ctypes
import cipherel
key = b"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="
raw = binascii.a2b_base64(key.replace(b"-", b"+").replace(b"_", b"/"))
f = cipherel.Fernet(key)
# A view made beforehand: a call made after the object is gone could take
# its freed memory for objects of its own.
view = (ctypes.c_char * 32).from_address(id(f) + object.__basicsize__)
before = view.raw
del f
after = view.raw
print(before == raw, [i for i in range(0, 32, 8) if after[i:i + 8] == raw[i:i + 8]])
"""


if __name__ == "__main__":
    unittest.main()
