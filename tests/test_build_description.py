"""setup.py and the CMake build make every module of modules.json from the
same parts: the same sources, include dirs, libraries, and compile and link
flags, in the same order. CMake writes what it gave each module's target
into orvex_build.BUILT; setup.py, imported (which runs no setup()), gives
its Extension list."""
import os
import sys
import unittest

import orvex_build

SOURCE_DIR = os.environ["ORVEX_SOURCE_DIR"]
# Extension attribute -> orvex_build.BUILT key.
FIELDS = [("sources", "sources"), ("include_dirs", "include_directories"),
          ("libraries", "libraries"), ("extra_compile_args", "compile_options"),
          ("extra_link_args", "link_options")]
PATH_FIELDS = ("sources", "include_dirs")


def load_setup():
    """setup.py as a module named orvex_setup."""
    path = os.path.join(SOURCE_DIR, "setup.py")
    try:
        import importlib.util
    except ImportError:
        import imp
        return imp.load_source("orvex_setup", path)
    spec = importlib.util.spec_from_file_location("orvex_setup", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Recorded(object):
    """Stands in for Extension where neither setuptools nor distutils is
    installed (3.12 and later without setuptools): what setup.py hands it."""

    def __init__(self, name, **kwargs):
        self.name = name
        self.__dict__.update(kwargs)


def extension_class(setup):
    try:
        return setup.toolkit()["Extension"]
    except ImportError:
        return Recorded


def normalized(field, values):
    if field in PATH_FIELDS:
        return [os.path.normpath(v) for v in values]
    return list(values)


class SetupMatchesCMake(unittest.TestCase):
    def setUp(self):
        self.setup = load_setup()
        self.extensions = self.setup.extensions(True, extension_class(self.setup))

    def test_the_same_modules(self):
        self.assertEqual(sorted(e.name for e in self.extensions), sorted(orvex_build.BUILT))

    def test_each_module_from_the_same_parts(self):
        for extension in self.extensions:
            built = orvex_build.BUILT[extension.name]
            for attribute, key in FIELDS:
                self.assertEqual(normalized(attribute, getattr(extension, attribute)),
                                 normalized(attribute, built[key]),
                                 "%s: %s" % (extension.name, attribute))

    def test_without_parcel_leaves_out_the_stand_in_alone(self):
        names = [e.name for e in self.setup.extensions(False, extension_class(self.setup))]
        self.assertEqual(names, [e.name for e in self.extensions if e.name != "orvex.parcel"])

    def test_every_module_has_its_stub(self):
        for extension in self.extensions:
            stub = extension.stub
            self.assertEqual(os.path.basename(stub), extension.name.split(".")[-1] + ".pyi")
            self.assertTrue(os.path.isfile(os.path.join(SOURCE_DIR, stub)), stub)


if __name__ == "__main__":
    unittest.main()
