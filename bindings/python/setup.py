"""Builds the vantorell package. Its one extension module is the CMake
target vantorell_python (bindings/python/CMakeLists.txt), built here by
CMake itself, so that the library's sources are listed in one place."""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Vantorell VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures the project with the extension alone and builds its target
    into the place setuptools packs the extension from."""

    def build_extension(self, ext):
        output = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("VANTORELL_BUILD_JOBS", "6")
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVANTORELL_PYTHON=ON",
            "-DVANTORELL_BUILD_TESTS=OFF",
            "-DVANTORELL_BUILD_TOOLS=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DVANTORELL_PYTHON_OUTPUT=" + str(output),
        ])
        subprocess.check_call(["cmake", "--build", str(build), "--target", "vantorell_python",
                               "-j", jobs])


if sys.platform == "win32":
    sys.exit("the vantorell Python package is built for POSIX systems")

# VANTORELL_PYTHON_BUILD moves setuptools' build folder out of the source tree.
options = {}
if os.environ.get("VANTORELL_PYTHON_BUILD"):
    build = os.environ["VANTORELL_PYTHON_BUILD"]
    options = {"build": {"build_base": build}, "egg_info": {"egg_base": build}}

setup(
    name="vantorell",
    version=project_version(),
    description="Keyed pixel-permutation cipher for images in memory and 24-bit BMP files",
    packages=["vantorell"],
    package_data={"vantorell": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("vantorell._vantorell", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
    options=options,
)
