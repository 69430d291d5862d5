"""cipherel: Cipher, EncryptionImpl and Fernet against the floors they cannot
beat.

- Cipher.encrypt against EncryptionImpl.encrypt per call, at 16 B and 4 KiB
  (target: at least 200x faster at 16 B).
- AES throughput at 1 MiB, encrypt and decrypt, of Cipher and of
  EncryptionImpl's AES part against raw EVP called in this process through
  ctypes (cost ratios, 1.00x = raw EVP; target 1.2x for Cipher).
- EncryptionImpl per call against the native floor measured in the same run
  by bench/cipher_bench (Google Benchmark): one EVP_BytesToKey of 1000 rounds
  plus AES-256-CBC of the same data (target 1.2x at every size).
- Two threads encrypting 1 MiB texts with Cipher, against one thread
  (aggregate throughput; close to 2x on two idle cores).
- Fernet encrypt and decrypt per call at 16 B, 1 KiB and 1 MiB against
  cryptography.fernet.Fernet, where that imports (not on Python 2): target at
  least 5x faster at 16 B, no slower at 1 MiB.
- Fernet per call against the native floor of a token, bench/cipher_bench's
  FernetFloor entries: a random IV, AES-128-CBC, HMAC-SHA256 and URL-safe
  base64 (target 1.3x at 1 MiB).

Single-thread figures count CPU time, best of five taken in turns: the
machine is shared, and wall time there measures the neighbours as much as the
cipher. The thread figures can only be wall time, and show two cores' worth
only when no other process wants the machine."""
import base64
import ctypes
import functools
import json
import os
import resource
import subprocess
import sys
import threading
import time
import timeit

import benchlib

import cipherel

try:
    from cryptography.fernet import Fernet as ReferenceFernet
except ImportError:
    ReferenceFernet = None

SIZES = [16, 4096, 1 << 20]
FERNET_SIZES = [16, 1024, 1 << 20]
FERNET_KEY = base64.urlsafe_b64encode(bytes(bytearray(range(32))))  # str on 2
REFERENCE = "cryptography"
# The floors' names in cipher_bench, and in the timings here.
FLOORS = {"Floor": "floor", "FernetFloor": "Fernet floor"}
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
KEY = b"bench key"
THREAD_CALLS = 32  # 1 MiB encryptions per thread and timing
# The process's CPU time: time.clock on 2, which 3 replaced.
CPU_TIME = getattr(time, "process_time", None) or time.clock


def native_floor():
    """CPU time in seconds of each Floor and FernetFloor entry of
    cipher_bench, by entry name."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(cipherel.__file__)))
    binary = os.path.join(build, "bench", "cipher_bench")
    child = subprocess.Popen([binary, "--benchmark_format=json", "--benchmark_min_time=0.1",
                              "--benchmark_filter=^(%s)/" % "|".join(FLOORS)],
                             stdout=subprocess.PIPE)
    out = child.communicate()[0]
    return dict((entry["run_name"], entry["cpu_time"] * UNITS[entry["time_unit"]])
                for entry in json.loads(out)["benchmarks"])


class RawEvp(object):
    """AES-256-CBC straight through the libcrypto the module links, as
    cipher_bench's RawAes does it: a fresh context per call, no padding, into
    a buffer made once."""

    def __init__(self):
        crypto = ctypes.CDLL("libcrypto.so.3")
        crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        crypto.EVP_aes_256_cbc.restype = ctypes.c_void_p
        crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        crypto.EVP_CipherInit_ex.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_int]
        crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
        crypto.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                            ctypes.c_char_p, ctypes.c_int]
        crypto.EVP_CipherFinal_ex.argtypes = [ctypes.c_void_p] * 3
        self.crypto = crypto
        self.cipher = crypto.EVP_aes_256_cbc()
        self.key = ctypes.create_string_buffer(b"\x07" * 32)
        self.iv = ctypes.create_string_buffer(b"\x09" * 16)
        self.out = ctypes.create_string_buffer(SIZES[-1] + 16)
        self.written = ctypes.c_int()
        self.last = ctypes.c_int()

    def call(self, encrypt, data):
        c = self.crypto
        ctx = c.EVP_CIPHER_CTX_new()
        ok = c.EVP_CipherInit_ex(ctx, self.cipher, None, self.key, self.iv, encrypt)
        c.EVP_CIPHER_CTX_set_padding(ctx, 0)
        ok = ok and c.EVP_CipherUpdate(ctx, self.out, ctypes.byref(self.written), data, len(data))
        ok = ok and c.EVP_CipherFinal_ex(ctx, ctypes.addressof(self.out) + self.written.value,
                                         ctypes.byref(self.last))
        c.EVP_CIPHER_CTX_free(ctx)
        if not ok:
            raise RuntimeError("raw EVP failed")


def calls_per_timing(timer):
    """Enough calls for one timing to take 0.05 s of CPU at least."""
    number = 1
    while timer.timeit(number) < 0.05:
        number *= 4
    return number


def fernet_calls():
    """{(who, direction, size): call} of cipherel.Fernet and, where it
    imports, the reference Fernet, under one key; each decrypts a token of
    its own making."""
    makers = [("Fernet", cipherel.Fernet)]
    if ReferenceFernet is not None:
        makers.append((REFERENCE, ReferenceFernet))
    calls = {}
    for who, make in makers:
        fernet = make(FERNET_KEY)
        for size in FERNET_SIZES:
            data = b"\x5a" * size
            calls[who, "encrypt", size] = functools.partial(fernet.encrypt, data)
            calls[who, "decrypt", size] = functools.partial(fernet.decrypt, fernet.encrypt(data))
    return calls


def label(size):
    return "%d B" % size if size < 1024 else "%d KiB" % (size // 1024)


def timed_calls():
    """{(who, direction, size): (CPU seconds per call, page faults per call)}
    for Cipher, EncryptionImpl, raw EVP, Fernet, the reference Fernet and
    the native floors. Each is the best of five timings, taken in turns
    with all the others, so that a busy moment of the machine spoils one
    timing of each rather than every timing of one. The page faults count
    fresh pages that the allocator had handed back to the system: they show
    up in the time too."""
    impl = cipherel.EncryptionImpl()
    cipher = cipherel.Cipher(KEY)
    raw = RawEvp()
    calls = {
        "Cipher": lambda direction, data: getattr(cipher, direction)(data),
        "EncryptionImpl": lambda direction, data: getattr(impl, direction)(data, KEY),
        "raw EVP": lambda direction, data: raw.call(direction == "encrypt", data),
    }
    timers = {}
    for direction in ("encrypt", "decrypt"):
        for size in SIZES:
            data = b"\x5a" * size
            for who, call in calls.items():
                # Default arguments bind this loop's values.
                timer = timeit.Timer(lambda call=call, direction=direction, data=data:
                                     call(direction, data), timer=CPU_TIME)
                timers[who, direction, size] = timer, calls_per_timing(timer)
    for key, call in fernet_calls().items():
        timer = timeit.Timer(call, timer=CPU_TIME)
        timers[key] = timer, calls_per_timing(timer)
    times = {}
    for _ in range(benchlib.REPEAT):
        for name, seconds in native_floor().items():
            floor, direction, size = name.split("/")
            keep_best(times, (FLOORS[floor], direction, int(size)), seconds, 0.0)
        for key, (timer, number) in timers.items():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            seconds = timer.timeit(number) / number
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
            keep_best(times, key, seconds, faults / float(number))
    return times


def keep_best(times, key, seconds, faults):
    if key not in times or seconds < times[key][0]:
        times[key] = seconds, faults


def per_call_speedup(times, targets):
    benchlib.heading("cipherel: Cipher.encrypt against EncryptionImpl.encrypt per call")
    for size in SIZES[:2]:
        ours = times["Cipher", "encrypt", size][0]
        impl = times["EncryptionImpl", "encrypt", size][0]
        sys.stdout.write("encrypt %-8s Cipher %s   EncryptionImpl %s   Cipher %6.0fx faster\n"
                         % (label(size), benchlib.fmt(ours), benchlib.fmt(impl), impl / ours))
        if size == SIZES[0]:
            targets.append(("Cipher.encrypt 16 B: times faster than EncryptionImpl",
                            impl / ours, 200.0, True))


def throughput(times, targets):
    """Throughput from the cost of the extra bytes between the smallest and
    the largest text, which leaves each call's fixed cost out on every side:
    ctypes for raw EVP, the key derivation (and its noise) for
    EncryptionImpl."""
    small, large = SIZES[0], SIZES[-1]
    extra = float(large - small)
    benchlib.heading("cipherel: AES throughput at %s against raw EVP in this process "
                     "(cost ratio, 1.00x = raw EVP)" % label(large))
    for direction in ("encrypt", "decrypt"):
        cost = {}
        for who in ("raw EVP", "Cipher", "EncryptionImpl"):
            cost[who] = times[who, direction, large][0] - times[who, direction, small][0]
        sys.stdout.write("%s: raw EVP %s\n" % (direction, mb_per_s(extra, cost["raw EVP"])))
        for who in ("Cipher", "EncryptionImpl"):
            faults = times[who, direction, large][1]
            if min(cost[who], cost["raw EVP"]) <= 0:
                # The derivation's jitter (hundreds of microseconds) can
                # exceed the AES work of a decryption.
                sys.stdout.write("    %-15s lost in the noise of the fixed cost; run again on a "
                                 "quiet machine\n" % who)
                continue
            ratio = cost[who] / cost["raw EVP"]
            sys.stdout.write("    %-15s %s   ratio %5.2fx   (%.1f page faults per call)\n"
                             % (who, mb_per_s(extra, cost[who]), ratio, faults))
            if who == "Cipher":
                targets.append(("Cipher %s at %s: cost against raw EVP" % (direction, label(large)),
                                ratio, 1.2, False))


def mb_per_s(size, seconds):
    return "%6.0f MB/s" % (size / seconds / 1e6) if seconds > 0 else "     -     "


def against_floor(times, targets, ours_name, floor_name, what, sizes, goal, goal_sizes):
    """Cost of `ours_name` per call against the floor's, with the target
    `goal` (at most) at each of `goal_sizes`."""
    benchlib.heading("cipherel: %s per call against the native floor (%s; cost ratio, "
                     "1.00x = floor)" % (ours_name, what))
    for direction in ("encrypt", "decrypt"):
        for size in sizes:
            ours = times[ours_name, direction, size][0]
            base = times[floor_name, direction, size][0]
            sys.stdout.write("%-22s %s   floor %s   ratio %5.2fx\n"
                             % ("%s %s" % (direction, label(size)), benchlib.fmt(ours),
                                benchlib.fmt(base), ours / base))
            if size in goal_sizes:
                targets.append(("%s.%s %s: cost against the floor"
                                % (ours_name, direction, label(size)), ours / base, goal, False))


def fernet_against_reference(times, targets):
    benchlib.heading("cipherel: Fernet per call against cryptography.fernet.Fernet")
    if ReferenceFernet is None:
        sys.stdout.write("skipped: cryptography.fernet does not import under Python %d.%d\n"
                         % sys.version_info[:2])
        return
    for direction in ("encrypt", "decrypt"):
        for size in FERNET_SIZES:
            ours = times["Fernet", direction, size][0]
            theirs = times[REFERENCE, direction, size][0]
            sys.stdout.write("%-22s Fernet %s   %s %s   Fernet %6.2fx faster\n"
                             % ("%s %s" % (direction, label(size)), benchlib.fmt(ours), REFERENCE,
                                benchlib.fmt(theirs), theirs / ours))
            goal = {FERNET_SIZES[0]: 5.0, FERNET_SIZES[-1]: 1.0}.get(size)
            if goal:
                targets.append(("Fernet.%s %s: times faster than %s"
                                % (direction, label(size), REFERENCE), theirs / ours, goal, True))


def threaded_rate(ciphers, texts):
    """Bytes per wall second of len(ciphers) threads, each encrypting its
    text THREAD_CALLS times with its own Cipher; best of five."""
    def work(cipher, data):
        for _ in range(THREAD_CALLS):
            cipher.encrypt(data)

    best = None
    for _ in range(benchlib.REPEAT):
        threads = [threading.Thread(target=work, args=pair) for pair in zip(ciphers, texts)]
        start = time.time()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.time() - start
        best = elapsed if best is None else min(best, elapsed)
    return len(ciphers) * THREAD_CALLS * len(texts[0]) / best


def two_threads(targets):
    benchlib.heading("cipherel: two threads encrypting %s texts with Cipher (wall time)"
                     % label(SIZES[-1]))
    ciphers = [cipherel.Cipher(b"thread key %d" % i) for i in range(2)]
    texts = [bytes(bytearray([0x41 + i])) * SIZES[-1] for i in range(2)]
    one = threaded_rate(ciphers[:1], texts[:1])
    two = threaded_rate(ciphers, texts)
    sys.stdout.write("one thread %6.0f MB/s, two threads %6.0f MB/s together: %.2fx\n"
                     % (one / 1e6, two / 1e6, two / one))
    # Two idle cores give close to 2x; the neighbours take their share.
    targets.append(("two threads against one, aggregate throughput", two / one, 1.8, True))


def run():
    targets = []
    times = timed_calls()
    per_call_speedup(times, targets)
    throughput(times, targets)
    against_floor(times, targets, "EncryptionImpl", "floor", "derivation + AES", SIZES, 1.2,
                  SIZES)
    two_threads(targets)
    fernet_against_reference(times, targets)
    against_floor(times, targets, "Fernet", "Fernet floor", "IV, AES-128-CBC, HMAC-SHA256, base64",
                  FERNET_SIZES, 1.3, FERNET_SIZES[-1:])
    sys.stdout.write("\ntargets:\n")
    for what, ratio, target, at_least in targets:
        met = ratio >= target if at_least else ratio <= target
        sys.stdout.write("  %-58s %7.2fx  (target %s %gx) %s\n"
                         % (what, ratio, ">=" if at_least else "<=", target,
                            "met" if met else "MISSED"))
    return targets


if __name__ == "__main__":
    run()
