"""Builds and installs orvex with the interpreter that runs it, no CMake
needed: a C++17 compiler and OpenSSL's headers are enough.

    pip install .                       Python 3 (setuptools reads pyproject.toml)
    python2.6 setup.py build            Python 2.6 / 2.7 (distutils)
    python2.6 setup.py install --root DIR
    python2.6 setup.py bdist_rpm        an RPM that rpm 4.4 installs

--without-parcel (or ORVEX_INSTALL_PARCEL=0, as CMake's option is spelled)
leaves out orvex/__init__.py and the orvex.parcel stand-in, for the
appliance, which ships both.

The modules, their sources and their flags come from modules.json, which
CMake reads too. Importing this file runs nothing: extensions() gives the
Extension list that setup() would build. Runs on Python 2.6 and later.
"""
import json
import os
import re
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTION = "modules.json"
WITHOUT_PARCEL = "--without-parcel"
# Where distutils and setuptools build: apart from CMake's build/, and apart
# for each variant, as installs copy the whole build tree, stale files too.
BUILD_BASE = {True: "build-setup", False: "build-setup-without-parcel"}
# Flags of the interpreter's C compiler command that a C++ compiler rejects
# or warns about.
C_ONLY_FLAGS = frozenset(["-Wstrict-prototypes", "-Werror=implicit-function-declaration",
                          "-Wimplicit-function-declaration", "-std=c99", "-std=gnu99",
                          "-std=c11", "-std=gnu11"])
# Read by rpm 4.4: gzip payloads, MD5 file digests, and nothing outside the
# interpreter's site-packages (no build-id links, no debuginfo package).
RPM_DEFINES = [
    "%define _binary_payload w9.gzdio",
    "%define _source_payload w9.gzdio",
    "%define _binary_filedigest_algorithm 1",
    "%define _source_filedigest_algorithm 1",
    "%define _build_id_links none",
    "%define debug_package %{nil}",
]


def native_strings(value):
    """value with its text as the interpreter's str: Python 2's json gives
    unicode, which distutils refuses."""
    if isinstance(value, dict):
        return dict([(native_strings(k), native_strings(v)) for k, v in value.items()])
    if isinstance(value, list):
        return [native_strings(item) for item in value]
    if not isinstance(value, (str, bool, int, float, type(None))):
        return str(value)
    return value


def read_description():
    handle = open(os.path.join(HERE, DESCRIPTION))
    try:
        return native_strings(json.load(handle))
    finally:
        handle.close()


def parcel_wanted():
    """Whether the stand-in and orvex/__init__.py go in: ORVEX_INSTALL_PARCEL,
    read as CMake reads a boolean (0, OFF, NO, FALSE, N or empty leave them
    out)."""
    value = os.environ.get("ORVEX_INSTALL_PARCEL", "1")
    return value.strip().upper() not in ("0", "OFF", "NO", "FALSE", "N", "")


def module_parts(description, with_parcel=True):
    """(name, keyword arguments of Extension, stub) of each module to build,
    in the description's order: the module's own sources before the common
    ones, the common include dirs before the module's own."""
    common = description["common"]
    link_options = list(common.get("link_options", []))
    if "version_script" in common:
        link_options.append("-Wl,--version-script=" + common["version_script"])
    parts = []
    for module in description["modules"]:
        if module.get("stand_in") and not with_parcel:
            continue
        kwargs = {
            "sources": module["sources"] + common.get("sources", []),
            "include_dirs": common.get("include_dirs", []) + module.get("include_dirs", []),
            "libraries": module.get("libraries", []),
            "extra_compile_args": list(common.get("compile_options", [])),
            "extra_link_args": list(link_options),
            "language": "c++",
        }
        parts.append((module["name"], kwargs, module.get("stub")))
    return parts


def extensions(with_parcel=True, extension_class=None):
    """The Extension of every module setup() builds; each carries its stub
    (a .pyi path, or None) as .stub."""
    if extension_class is None:
        extension_class = toolkit()["Extension"]
    result = []
    for name, kwargs, stub in module_parts(read_description(), with_parcel):
        extension = extension_class(name, **kwargs)
        extension.stub = stub
        result.append(extension)
    return result


def toolkit():
    """setuptools where it reads pyproject.toml itself (61 and later), else
    distutils, which needs the metadata handed to setup()."""
    try:
        import setuptools
        major = int(setuptools.__version__.split(".")[0])
    except (ImportError, ValueError):
        major = 0
    if major >= 61:
        from setuptools import Extension, setup
        from setuptools.command.build_ext import build_ext
        try:
            from setuptools.command.bdist_rpm import bdist_rpm
        except ImportError:
            bdist_rpm = None
        return {"Extension": Extension, "setup": setup, "build_ext": build_ext,
                "bdist_rpm": bdist_rpm, "reads_pyproject": True}
    from distutils.command.bdist_rpm import bdist_rpm
    from distutils.command.build_ext import build_ext
    from distutils.core import Extension, setup
    return {"Extension": Extension, "setup": setup, "build_ext": build_ext,
            "bdist_rpm": bdist_rpm, "reads_pyproject": False}


def project_metadata():
    """The plain strings of pyproject.toml's [project] table (license as its
    text), for distutils, which reads no TOML."""
    values = {}
    section = None
    entry = re.compile(r'^([A-Za-z-]+)\s*=\s*(?:"([^"]*)"|\{\s*text\s*=\s*"([^"]*)"\s*\})\s*$')
    handle = open(os.path.join(HERE, "pyproject.toml"))
    try:
        for line in handle:
            line = line.strip()
            header = re.match(r"^\[([^\]]+)\]$", line)
            if header:
                section = header.group(1)
                continue
            found = entry.match(line)
            if section == "project" and found:
                values[found.group(1)] = found.group(2) or found.group(3) or ""
    finally:
        handle.close()
    return values


def cxx_command(compiler):
    """The C++ compiler to compile and link with: $CXX, else the one the
    interpreter was built with."""
    if os.environ.get("CXX"):
        return shlex.split(os.environ["CXX"])[:1]
    return list(getattr(compiler, "compiler_cxx", None) or ["c++"])[:1]


def python_include_dirs():
    from distutils import sysconfig
    dirs = [sysconfig.get_python_inc(), sysconfig.get_python_inc(plat_specific=1)]
    return [d for i, d in enumerate(dirs) if d not in dirs[:i]]


def stub_destination(name):
    """Where a module's stub goes, relative to site-packages: beside a
    package's module; for a top-level module a stub-only package (PEP 561),
    as type checkers look for no lone stub there."""
    parts = name.split(".")
    if len(parts) == 1:
        return os.path.join(name + "-stubs", "__init__.pyi")
    return os.path.join(*(parts[:-1] + [parts[-1] + ".pyi"]))


def build_ext_command(base):
    class BuildExt(base):
        """Compiles and links with the C++ compiler, takes the interpreter's
        headers as system headers (Python 2's use 'register', which C++17
        warns about), leaves the interpreter's library out, and puts each
        module's stub beside it."""

        def build_extensions(self):
            compiler = self.compiler
            cxx = cxx_command(compiler)
            system = []
            for directory in python_include_dirs():
                if directory in compiler.include_dirs:
                    compiler.include_dirs.remove(directory)
                system.extend(["-isystem", directory])
            compile_flags = [f for f in compiler.compiler_so[1:] if f not in C_ONLY_FLAGS]
            compiler.set_executable("compiler_so", " ".join(cxx + compile_flags + system))
            compiler.set_executable("linker_so", " ".join(cxx + compiler.linker_so[1:]))
            base.build_extensions(self)
            for extension in self.extensions:
                for source, target in self.stub_copies(extension):
                    self.mkpath(os.path.dirname(target))
                    self.copy_file(source, target)

        def get_libraries(self, extension):
            # Never the interpreter's library (distutils links Python 2's
            # when it is shared): the interpreter that imports a module
            # provides it, as in the CMake build.
            return list(extension.libraries)

        def stub_copies(self, extension):
            stub = getattr(extension, "stub", None)
            if not stub or self.inplace:
                return []
            return [(stub, os.path.join(self.build_lib, stub_destination(extension.name)))]

        def get_outputs(self):
            outputs = base.get_outputs(self)
            for extension in self.extensions:
                outputs.extend([target for _, target in self.stub_copies(extension)])
            return outputs

    return BuildExt


def bdist_rpm_command(base):
    class BdistRpm(base):
        """An RPM for the appliance's rpm 4.4, built and installed with the
        interpreter that runs this, and requiring that interpreter's ABI."""

        def finalize_options(self):
            if not self.requires:
                self.requires = "python(abi) = %d.%d" % sys.version_info[:2]
            if self.python is None and not self.fix_python:
                self.python = sys.executable
            base.finalize_options(self)

        def run(self):
            # distutils moves the first RPM to dist_dir's name when no such
            # directory exists yet.
            self.mkpath(self.dist_dir)
            base.run(self)

        def _make_spec_file(self):
            # Not relocatable: the files live under the interpreter's own
            # site-packages, wherever its prefix is.
            spec = [line for line in base._make_spec_file(self) if not line.startswith("Prefix:")]
            return RPM_DEFINES + spec

    return BdistRpm


def install_lib_command(base):
    class InstallLib(base):
        """Lists no bytecode among the installed files when the interpreter
        writes none (PYTHONDONTWRITEBYTECODE): distutils would list files it
        skipped, and bdist_rpm would look for them."""

        def finalize_options(self):
            base.finalize_options(self)
            if getattr(sys, "dont_write_bytecode", False):
                self.compile = 0
                self.optimize = 0

    return InstallLib


def main():
    os.chdir(HERE)
    if WITHOUT_PARCEL in sys.argv:
        sys.argv.remove(WITHOUT_PARCEL)
        # In the environment, so that the builds bdist_rpm starts see it too.
        os.environ["ORVEX_INSTALL_PARCEL"] = "0"
    with_parcel = parcel_wanted()
    tools = toolkit()
    cmdclass = {"build_ext": build_ext_command(tools["build_ext"])}
    if tools["bdist_rpm"] is not None:
        cmdclass["bdist_rpm"] = bdist_rpm_command(tools["bdist_rpm"])
    options = {"build": {"build_base": BUILD_BASE[with_parcel]}}
    # setuptools would add every file of the sdist found in a package
    # directory, sources included; the package data is named below.
    kwargs = {"include_package_data": False}
    if not tools["reads_pyproject"]:
        from distutils.command.install_lib import install_lib
        cmdclass["install_lib"] = install_lib_command(install_lib)
        metadata = project_metadata()
        kwargs = {"name": metadata["name"], "version": metadata["version"],
                  "description": metadata["description"],
                  "long_description": metadata["description"],
                  "license": metadata["license"]}
        # distutils' sdist keeps an old MANIFEST unless told to write it anew.
        options["sdist"] = {"force_manifest": 1}
    packages = []
    package_data = {}
    if with_parcel:
        packages = ["orvex"]
        package_data = {"orvex": ["py.typed"]}
    tools["setup"](ext_modules=extensions(with_parcel, tools["Extension"]), packages=packages,
                   package_data=package_data, cmdclass=cmdclass, options=options, **kwargs)


if __name__ == "__main__":
    main()
