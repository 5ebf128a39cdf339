"""Builds the extension module with the project's own CMake build (the one
description of its sources) and installs it with its type stub.

    pip install --no-build-isolation .
"""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class BuildWithCMake(build_ext):
    def build_extension(self, extension):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DTAMSORN_BUILD_TESTS=OFF",
        ])
        subprocess.check_call([
            "cmake", "--build", str(build_dir), "--target", "tamsorn_python",
            "-j", str(os.cpu_count() or 1),
        ])
        module = pathlib.Path(self.get_ext_fullpath(extension.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "tamsorn.abi3.so", module)
        # The stub beside the module serves editors; a single-file module
        # cannot carry py.typed, so type checkers get a stub-only package.
        shutil.copyfile(ROOT / "tamsorn.pyi", module.parent / "tamsorn.pyi")
        stubs = module.parent / "tamsorn-stubs"
        stubs.mkdir(exist_ok=True)
        shutil.copyfile(ROOT / "tamsorn.pyi", stubs / "__init__.pyi")
        shutil.copyfile(ROOT / "py.typed", stubs / "py.typed")


setup(
    ext_modules=[Extension("tamsorn", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": BuildWithCMake},
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
