"""Every module of this build travels to older Linux machines: it carries
its own C++ runtime (no libstdc++ or libgcc_s among its NEEDED entries),
asks for glibc symbol versions up to 2.17 only, and exports its init
function alone. Read with readelf from binutils."""
import os
import re
import subprocess
import sys
import unittest

import orvex_build
from helpers import PY3

NEWEST_GLIBC = (2, 17)
SHARED_RUNTIMES = re.compile(r"^(libstdc\+\+|libgcc_s)\.so")
# The runtime that sanitizer builds preload; its symbols are its own.
SANITIZER_RUNTIME = re.compile(r"^libclang_rt\.")


def readelf(*args):
    child = subprocess.Popen(["readelf", "-W"] + list(args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True)
    out, err = child.communicate()
    if child.returncode != 0:
        raise AssertionError("readelf %s: %s" % (" ".join(args), err))
    return out


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path))


def glibc_versions(path):
    """The GLIBC_x.y versions the module's symbols ask for, as tuples."""
    names = re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V", path))
    return sorted(set(tuple(int(part) for part in name.split(".")) for name in names))


def exported(path):
    """Names the module defines in its dynamic symbol table for others to
    bind to: global or weak, default or protected visibility, not undefined."""
    names = []
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":"):
            continue
        bind, visibility, index, name = fields[4], fields[5], fields[6], fields[7]
        if bind in ("GLOBAL", "WEAK", "UNIQUE") and visibility in ("DEFAULT", "PROTECTED") \
                and index not in ("UND", "ABS"):
            names.append(name.split("@")[0])
    return sorted(names)


def module_file(name):
    __import__(name)
    return sys.modules[name].__file__


def init_name(dotted):
    short = dotted.split(".")[-1]
    return ("PyInit_" if PY3 else "init") + short


def version_text(version):
    return "GLIBC_" + ".".join(str(part) for part in version) if version else "none"


class ModulesTravel(unittest.TestCase):
    def test_no_shared_cxx_runtime(self):
        for name in orvex_build.MODULES:
            entries = needed(module_file(name))
            self.assertTrue(entries, name)  # libc at least: the listing works
            self.assertEqual([e for e in entries if SHARED_RUNTIMES.match(e)], [],
                             "%s needs %s" % (name, entries))

    def test_glibc_versions_at_most_2_17(self):
        for name in orvex_build.MODULES:
            versions = glibc_versions(module_file(name))
            highest = versions[-1] if versions else None
            sys.stdout.write("%s: highest %s\n" % (name, version_text(highest)))
            self.assertTrue(highest, "%s asks for no GLIBC_ version: is it read?" % name)
            self.assertTrue(highest <= NEWEST_GLIBC,
                            "%s needs %s, newer than %s" % (name, version_text(highest),
                                                            version_text(NEWEST_GLIBC)))

    def test_exports_its_init_function_alone(self):
        for name in orvex_build.MODULES:
            path = module_file(name)
            if any(SANITIZER_RUNTIME.match(e) for e in needed(path)):
                continue
            self.assertEqual(exported(path), [init_name(name)], name)


if __name__ == "__main__":
    unittest.main()
