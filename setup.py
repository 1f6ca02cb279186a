"""Builds the Python package's extension module from the library's sources.

The metadata is in pyproject.toml. The extension is python/tagcase/_tagcase.c
linked with the library compiled here from lib/, each vector kernel with its
own instruction set, as the CMake build compiles it; the library needs no C++
runtime, so the module links nothing but the C library.
"""

import os
import platform
import re
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from wheel.bdist_wheel import bdist_wheel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import wheel_policy  # noqa: E402 (python/wheel_policy.py, beside the package)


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
    machine = platform.machine().lower()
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
    """Tags the wheel manylinux only where its module meets that policy."""

    def get_tag(self):
        implementation, abi, platform_tag = super().get_tag()
        if platform_tag.startswith("linux_"):
            module = self.get_finalized_command("build_ext").get_ext_fullpath("tagcase._tagcase")
            platform_tag = wheel_policy.platform_tag(module, platform_tag.removeprefix("linux_")) or platform_tag
        return implementation, abi, platform_tag


setup(
    version=package_version(),
    ext_modules=[
        Extension(
            "tagcase._tagcase",
            sources=["python/tagcase/_tagcase.c"],
            extra_compile_args=OPTIMIZE + ["-fvisibility=hidden"],
            define_macros=[("TAGCASE_PYTHON_VERSION", f'"{package_version()}"')],
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary, "bdist_wheel": WheelTaggedByPolicy},
)
