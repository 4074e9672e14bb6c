"""Builds the _vesk_core extension for pip with the project's own build, scripts/build.sh (Release, the flags of
build/), its _vesk_core target only, for the interpreter that runs pip. Everything is built in temporary
directories removed when the build ends, never in build/, the developer's tree; the installed module is a copy
that depends on nothing in the clone. The metadata is in pyproject.toml."""
import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class TemporaryBuild(build):
    """Puts setuptools' build tree, and with it the CMake tree and the wheel's staging, in a temporary
    directory."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = tempfile.mkdtemp(prefix="vesk-pip-build-")
        atexit.register(shutil.rmtree, self.build_base, ignore_errors=True)


class CMakeBuild(build_ext):
    """Builds the CMake target named like the extension in a temporary tree, then copies the module and its
    type stub where setuptools expects the module (into the wheel, or next to setup.py for an editable
    install)."""

    def build_extension(self, ext):
        # The tree lies directly in the clone, as build/ does, so that ccache (CCACHE_BASEDIR at the clone,
        # as scripts/test-all.sh sets it) finds build/'s compiles of the same sources: it hashes paths below
        # the clone relative to the compiling directory. Git ignores it (build*/).
        tree = tempfile.mkdtemp(prefix="build-pip.", dir=ROOT)
        atexit.register(shutil.rmtree, tree, ignore_errors=True)
        build_sh = os.path.join(ROOT, "scripts", "build.sh")
        subprocess.run([build_sh, "--tree", tree, "--python", sys.executable, ext.name], check=True)
        (built,) = glob.glob(os.path.join(tree, "python", ext.name + ".*.so"))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        shutil.copyfile(built, target)
        # Its type stub goes into a stub-only package beside it, "_vesk_core-stubs", the form PEP 561 gives a
        # module that is no package: type checkers look for a stub there, not next to a module of one file.
        stubs = os.path.join(os.path.dirname(target), ext.name + "-stubs")
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(os.path.join(tree, "python", ext.name + ".pyi"), os.path.join(stubs, "__init__.pyi"))


setup(ext_modules=[Extension("_vesk_core", sources=[])], cmdclass={"build": TemporaryBuild, "build_ext": CMakeBuild})
