"""Builds the vantorell package: one extension module that compiles the core's
sources in, so that importing it needs no shared library beside it."""

import os
import pathlib
import re
import sys

import sysconfig

import pybind11
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SRC = ROOT / "src"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Vantorell VERSION ([0-9.]+)", text).group(1)


def core_sources():
    # The core and the C API, as the CMake build compiles them for POSIX; the
    # two BMPEncrypt/BMPDecrypt exports (src/interface) are not needed here.
    sources = []
    for part in ("common", "image", "cipher", "diagnostics", "platform", "api"):
        for path in sorted((SRC / part).glob("*.cpp")):
            # pool_per_call stands in for the process pool in the exports' library only.
            if path.stem.endswith("_win32") or path.stem in ("dllmain", "pool_per_call"):
                continue
            # Absolute, so that the objects land inside the build folder.
            sources.append(str(path))
    return sources


def image_libraries():
    # PNG and JPEG as the CMake build finds them: each where its header is.
    found = [("VANTORELL_HAVE_PNG", "spng", "/usr/include/spng.h"),
             ("VANTORELL_HAVE_JPEG", "turbojpeg", "/usr/include/turbojpeg.h")]
    found = [(macro, library) for macro, library, header in found if os.path.exists(header)]
    return [(macro, None) for macro, _ in found], [library for _, library in found]


IMAGE_MACROS, IMAGE_LIBRARIES = image_libraries()

if sys.platform == "win32":
    sys.exit("the vantorell Python package is built for POSIX systems")

# Up to 6 compilers at once; VANTORELL_BUILD_JOBS changes it.
ParallelCompile("VANTORELL_BUILD_JOBS", default=6).install()

extension = Pybind11Extension(
    "vantorell._vantorell",
    [str(path) for path in sorted((HERE / "src").glob("*.cpp"))] + core_sources(),
    include_dirs=[str(SRC), str(ROOT / "include")],
    # A changed header rebuilds the module too.
    depends=[str(p) for p in sorted(SRC.rglob("*.hpp")) + sorted((HERE / "src").glob("*.hpp")) +
             sorted((ROOT / "include").rglob("*.h"))],
    cxx_std=20,
    # The API's functions are compiled in, as in the static library.
    define_macros=[("VANTORELL_API_STATIC", None),
                   ("VANTORELL_VERSION_TEXT", '"' + project_version() + '"')] + IMAGE_MACROS,
    libraries=IMAGE_LIBRARIES,
    # The statistic must round every operation on its own; later options
    # override Python's own -O2 -g.
    # Python's and pybind11's headers are system headers: our warnings are ours.
    extra_compile_args=["-isystem", pybind11.get_include(), "-isystem", sysconfig.get_paths()["include"],
                        "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wshadow", "-O3", "-g0", "-ffp-contract=off", "-fvisibility=hidden", "-pthread"],
    extra_link_args=["-pthread", "-Wl,--version-script=" + str(HERE / "module.map"), "-s"],
)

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
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
    options=options,
)
