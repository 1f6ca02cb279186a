"""Builds the Python package's extension module from the library's sources.

The metadata is in pyproject.toml. The extension is python/tagcase/_tagcase.c
linked with the library compiled here from lib/, each vector kernel with its
own instruction set, as the CMake build compiles it; the library needs no C++
runtime, so the module links nothing but the C library.

Two kinds of module, chosen by TAGCASE_PYTHON_ABI:
  (unset)  for the CPython that builds it (cp311-cp311 on 3.11), reading str
           in place: the fastest;
  abi3     for CPython 3.11 and every later one (cp311-abi3), through the
           stable ABI (Py_LIMITED_API 3.11); refused unless its module keeps
           to it (python/stable_abi.py).
A cross build (scripts/python_dist.sh --arm64) names the target's Python by
_PYTHON_HOST_PLATFORM and _PYTHON_SYSCONFIGDATA_NAME, as Debian's cross
builds do; the library's kernels are the target's.
"""

import os
import platform
import re
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from wheel.bdist_wheel import bdist_wheel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import stable_abi  # noqa: E402 (python/stable_abi.py, beside the package)
import wheel_policy  # noqa: E402 (python/wheel_policy.py, beside the package)

# The oldest CPython whose stable ABI the abi3 module needs: 3.11, whose
# limited API has the buffer protocol.
LIMITED_API_VERSION = 0x030B0000
LIMITED_API_TAG = "cp311"


def limited_api():
    """Whether this build makes the stable-ABI (abi3) module."""
    kind = os.environ.get("TAGCASE_PYTHON_ABI", "")
    if kind not in ("", "abi3"):
        sys.exit(f"setup.py: TAGCASE_PYTHON_ABI {kind!r} is neither empty (this CPython's own) nor abi3")
    return kind == "abi3"


def target_machine():
    """The architecture the module is built for: the target's in a cross
    build (sysconfig reads _PYTHON_HOST_PLATFORM), else this machine's."""
    platform_name = sysconfig.get_platform()
    return platform_name.split("-", 1)[1] if platform_name.startswith("linux-") else platform.machine().lower()


def project_version():
    """The project's one version, from project() in CMakeLists.txt."""
    text = Path("CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"^project\(tagcase VERSION ([0-9.]+) ", text, re.MULTILINE).group(1)


def package_version():
    """The version of this build, as Python spells it (PEP 440).

    A snapshot that scripts/release.sh makes (TAGCASE_PACKAGE_VERSION, such as
    1.4.0~dev.120+g1a2b3c4) becomes 1.4.0.dev120+g1a2b3c4, which sorts the
    same way: below the release and in commit order. An sdist keeps the
    version it was made with, in its PKG-INFO.
    """
    snapshot = os.environ.get("TAGCASE_PACKAGE_VERSION")
    if snapshot:
        parts = re.fullmatch(r"([0-9]+\.[0-9]+\.[0-9]+)(?:~dev\.([0-9]+)\+(g[0-9a-f]+))?", snapshot)
        if not parts:
            sys.exit(f"setup.py: TAGCASE_PACKAGE_VERSION {snapshot!r} is neither X.Y.Z nor X.Y.Z~dev.N+gHASH")
        release, count, commit = parts.groups()
        return release if count is None else f"{release}.dev{count}+{commit}"
    if os.path.exists("PKG-INFO"):
        with open("PKG-INFO", encoding="utf-8") as info:
            for line in info:
                if line.startswith("Version: "):
                    return line.split(" ", 1)[1].strip()
    return project_version()


def library_sources():
    """The library's sources for this machine, each with its own flags."""
    sources = [(f"lib/{name}.cpp", []) for name in ("advance", "c_interface", "converter", "dispatch", "rule", "kernel_scalar")]
    machine = target_machine()
    if machine in ("x86_64", "amd64", "i386", "i686"):
        sources += [
            ("lib/kernel_sse2.cpp", ["-msse2"]),
            ("lib/kernel_avx2.cpp", ["-mavx2", "-mpclmul"]),
            ("lib/kernel_avx512.cpp", ["-mavx512bw", "-mpclmul"]),
        ]
    elif machine in ("aarch64", "arm64"):
        sources.append(("lib/kernel_neon.cpp", []))
    return sources


def write_config_header(path):
    """include/tagcase/config.h from cmake/config.h.in, as CMake writes it."""
    major, minor, patch = (int(part) for part in project_version().split("."))
    values = {
        "PROJECT_VERSION_MAJOR": str(major),
        "PROJECT_VERSION_MINOR": str(minor),
        "PROJECT_VERSION_PATCH": str(patch),
        "PROJECT_VERSION": f"{major}.{minor}.{patch}",
        "TAGCASE_VERSION_NUMBER": str(major * 10000 + minor * 100 + patch),
    }
    template = Path("cmake/config.h.in").read_text(encoding="utf-8")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(re.sub(r"@([A-Z_]+)@", lambda name: values[name.group(1)], template), encoding="utf-8")


# Release flags, after Python's own (the last -O wins). Without debugging
# information the module holds no path of the machine that built it.
OPTIMIZE = ["-O3", "-g0", "-DNDEBUG"]
LIBRARY_FLAGS = ["-std=c++20", "-fno-exceptions", "-fvisibility=hidden", "-fvisibility-inlines-hidden"]


class BuildWithLibrary(build_ext):
    """Compiles the library into the extension module."""

    def build_extension(self, ext):
        generated = os.path.join(self.build_temp, "generated")
        write_config_header(Path(generated, "tagcase", "config.h"))
        include_dirs = ["include", generated]
        objects = []
        for source, flags in library_sources():
            objects += self.compiler.compile(
                [source],
                output_dir=self.build_temp,
                include_dirs=include_dirs + ["lib"],
                extra_postargs=OPTIMIZE + LIBRARY_FLAGS + flags,
            )
        ext.include_dirs = include_dirs
        ext.extra_objects = objects
        super().build_extension(ext)


class WheelTaggedByPolicy(bdist_wheel):
    """Tags the wheel manylinux only where its module meets that policy,
    and abi3 only where its module keeps to the stable ABI."""

    def finalize_options(self):
        if limited_api() and not self.py_limited_api:
            self.py_limited_api = LIMITED_API_TAG
        super().finalize_options()

    def get_tag(self):
        implementation, abi, platform_tag = super().get_tag()
        module = self.get_finalized_command("build_ext").get_ext_fullpath("tagcase._tagcase")
        if abi == "abi3":
            try:
                stable_abi.check(module)
            except (ValueError, OSError) as error:
                sys.exit(f"setup.py: no abi3 wheel: {error}")
        if platform_tag.startswith("linux_"):
            platform_tag = wheel_policy.platform_tag(module, platform_tag.removeprefix("linux_")) or platform_tag
        return implementation, abi, platform_tag


setup(
    version=package_version(),
    ext_modules=[
        Extension(
            "tagcase._tagcase",
            sources=["python/tagcase/_tagcase.c"],
            extra_compile_args=OPTIMIZE + ["-fvisibility=hidden"],
            define_macros=[("TAGCASE_PYTHON_VERSION", f'"{package_version()}"')]
            + ([("Py_LIMITED_API", hex(LIMITED_API_VERSION))] if limited_api() else []),
            py_limited_api=limited_api(),
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary, "bdist_wheel": WheelTaggedByPolicy},
)
