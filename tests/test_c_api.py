"""On Python 3 every module of this build uses the public C API only: of the
private names (`_Py...`) that a module leaves for the interpreter to
resolve, each is either a call that the C API documentation itself
documents, or what a public macro or inline function of the headers expands
to, which the module's source never names. A newer 3.x is free to drop any
other private name, and a module that uses one stops loading there."""
import re
import subprocess
import sys
import unittest

import orvex_build
from helpers import PY3, skip

# Named in the source, documented beside the public API.
DOCUMENTED_CALLS = frozenset([
    "_PyBytes_Resize",  # shrinks a bytes object still being filled
])

# What public macros and inline functions expand to, by the interpreter
# version whose headers emit them.
HEADER_EXPANSIONS = [
    r"_Py_(None|True|False|NotImplemented)Struct",  # Py_None, Py_True, ...
    r"_Py_Dealloc",  # Py_DECREF
    r"_PyObject_(GC_)?New(Var)?",  # PyObject_New, PyObject_GC_New
    # PY_SSIZE_T_CLEAN before 3.13 renames the format-string calls.
    r"_PyArg_(ParseTuple|ParseTupleAndKeywords|Parse|BuildValue|VaParse\w*)_SizeT",
    r"_Py_(Va)?BuildValue_SizeT",
    r"_PyObject_Call(Function|Method)_SizeT",
    # Reference counting on a debug interpreter (Py_INCREF, Py_DECREF).
    r"_Py_NegativeRefcount", r"_Py_RefTotal", r"_Py_(Inc|Dec)Ref(Total_DO_NOT_USE_THIS)?",
    r"_Py_INCREF_IncRefTotal", r"_Py_DECREF_DecRefTotal",
]
EXPANSION = re.compile("^(%s)$" % "|".join(HEADER_EXPANSIONS))


def module_file(name):
    __import__(name)
    return sys.modules[name].__file__


def undefined_private_names(path):
    child = subprocess.Popen(["nm", "-D", "--undefined-only", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True)
    out, err = child.communicate()
    if child.returncode != 0:
        raise AssertionError("nm %s: %s" % (path, err))
    names = (line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip())
    return sorted(name for name in names if name.startswith("_Py"))


class PublicApiOnly(unittest.TestCase):
    def setUp(self):
        self.modules = orvex_build.MODULES if PY3 else []
        if not PY3:
            skip(self, "Python 2 builds keep the calls they always made")

    def test_no_private_name_beyond_the_documented_ones(self):
        for name in self.modules:
            path = module_file(name)
            unexpected = [symbol for symbol in undefined_private_names(path)
                          if symbol not in DOCUMENTED_CALLS and not EXPANSION.match(symbol)]
            self.assertEqual(unexpected, [], "%s (%s)" % (name, path))

    def test_the_listing_sees_private_names(self):
        # So that an empty listing is not a pass: every module names Py_None.
        for name in self.modules:
            path = module_file(name)
            self.assertTrue("_Py_NoneStruct" in undefined_private_names(path), path)

if __name__ == "__main__":
    unittest.main()
