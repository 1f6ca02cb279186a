#!/usr/bin/env python3
"""Writes the notices for the runtime code linked into a program, as its
linker's map file shows it: which runtime archives and start-up objects gave
code to the program, and the licence of each.

Usage: notices.py MAP_FILE [--source-archive NAME] [--glibc-source DIR] > NOTICES
       notices.py MAP_FILE --glibc-version

With --glibc-version, it prints the Debian version of the glibc source
package that the program's C library was built from (nothing when it has
none), for the release to fetch that source; --glibc-source names the
folder where the release put it, as Debian's glibc-source package.

An archive or start-up object that this script does not know stops it, so
that no runtime code goes into a release unlisted."""
import argparse
import pathlib
import re
import subprocess
import sys
import textwrap

# Where Debian keeps the licence texts and copyright files quoted below.
LGPL_2_1 = pathlib.Path("/usr/share/common-licenses/LGPL-2.1")
GPL_3 = pathlib.Path("/usr/share/common-licenses/GPL-3")
GCC_COPYRIGHT = pathlib.Path("/usr/share/doc/gcc-12-base/copyright")


def debian_package_version(package):
    """`package` with its version and the source package it was built from."""
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${binary:Package} ${Version} (source package ${source:Package})",
                               package], check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def glibc_source_version(package):
    """The version of the glibc source package that `package` holds the build
    of: a cross package names it in Built-Using (its own source package is
    only packaging), a native one is built from glibc itself."""
    fields = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}\n${source:Version}\n${Built-Using}", package],
                            check=True, capture_output=True, text=True).stdout.split("\n")
    source, version, built_using = fields[0], fields[1], fields[2]
    if source == "glibc":
        return version
    match = re.search(r"(?:^|,\s*)glibc \(= ([^)]+)\)", built_using)
    if not match:
        sys.exit(f"notices.py: {package} is built from {source} and names no glibc in Built-Using")
    return match.group(1)


def glibc_source_package(directory, version):
    """Debian's glibc-source package of `version` in `directory`: the GNU
    release's tarball, with Debian's patches and build rules beside it."""
    package = directory / f"glibc-source_{version.split(':')[-1]}_all.deb"
    if not package.is_file():
        sys.exit(f"notices.py: {package} is missing: the release puts the C library's source there")
    return package.name


def runtime_exception():
    """The GCC Runtime Library Exception, as GCC's Debian copyright file quotes it."""
    text = GCC_COPYRIGHT.read_text()
    start = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.index("\n\n\n", start) if "\n\n\n" in text[start:] else len(text)
    return text[start:end].rstrip() + "\n"


def wrap(text):
    """`text` with each paragraph filled to 78 columns, ending in a blank line."""
    paragraphs = [textwrap.fill(" ".join(part.split()), 78) for part in text.split("\n\n")]
    return "\n\n".join(paragraphs) + "\n"


class Component:
    def __init__(self, name, archives, licence, describe):
        self.name = name
        self.archives = archives  # regular expressions on file names
        self.licence = licence
        self.describe = describe  # returns the notice's text

    def matches(self, file_name):
        return any(re.fullmatch(pattern, file_name) for pattern in self.archives)


def glibc_notice(map_text, source_directory):
    def notice(source_archive):
        development_package = glibc_package(map_text)
        package = debian_package_version(development_package) or development_package
        version = glibc_source_version(development_package)
        upstream = version.split(":")[-1].rsplit("-", 1)[0]
        if source_directory:
            where = (f"That source is published beside this archive, and listed in its SHA256SUMS, as "
                     f"Debian's package of it, {glibc_source_package(source_directory, version)}: the GNU "
                     f"release's tarball (usr/src/glibc/glibc-{upstream}.tar.xz) with Debian's patches and "
                     f"build rules (usr/src/glibc/debian/). `dpkg-deb -x` unpacks it.")
        else:
            where = f"That source is Debian's glibc-source package, version {version}."
        return wrap(f"""The GNU C Library is free software under the GNU Lesser General Public
License, version 2.1 or (at your option) any later version; its text follows.
The copy linked into this program comes from Debian 12's {package}, built
from glibc's Debian source package version {version}: the GNU C Library
{upstream} with Debian's changes. {where}

As section 6 of that licence provides, you may relink this program with a
modified C library: its complete source is {source_archive}, published with
this archive, and the README inside it says how to link the program fully
static against the C library of your choice ("Relinking with another C
library").""") + "\n" + LGPL_2_1.read_text()
    return notice


def gcc_runtime_notice(_source_archive):
    return wrap("""The GCC runtime libraries are free software under the GNU General Public
License, version 3 or later, with the GCC Runtime Library Exception, version
3.1, which lets programs compiled with GCC include them under terms of the
program's own choosing. The exception, then the licence:""") + "\n" + runtime_exception() + "\n" + GPL_3.read_text()


def mingw_notice(directory_package):
    def notice(_source_archive):
        copyright_file = pathlib.Path(f"/usr/share/doc/{directory_package}/copyright")
        package = debian_package_version(directory_package) or directory_package
        return wrap(f"""The MinGW-w64 runtime and its winpthreads library are free software under
the licences below, quoted from the copyright file of Debian 12's {package}.""") + "\n" + copyright_file.read_text()
    return notice


def glibc_package(map_text):
    """The Debian package whose static C library the link used, as dpkg
    knows the libc.a that the map names (libc6-dev:arm64, say, or a cross
    package such as libc6-dev-arm64-cross)."""
    paths = re.findall(r"^(?:LOAD )?(/\S*/libc\.a)\b", map_text, flags=re.MULTILINE)
    if not paths:
        sys.exit("notices.py: the map names no libc.a")
    owner = subprocess.run(["dpkg-query", "-S", paths[0]], check=True, capture_output=True,
                           text=True).stdout.split(":", 2)
    # "package:architecture: path", or "package: path" for a package of no
    # foreign architecture.
    return owner[0] if owner[1].startswith(" ") else f"{owner[0]}:{owner[1]}"


def components(map_text, glibc_source_directory=None):
    windows = "-w64-mingw32" in map_text
    mingw_package = "mingw-w64-i686-dev" if "i686-w64-mingw32" in map_text else "mingw-w64-x86-64-dev"
    # libpthread.a is glibc's on Linux, and a copy of winpthreads in MinGW.
    pthread = [] if windows else [r"libpthread\.a"]
    winpthread = [r"libwinpthread\.a", r"libpthread\.a"] if windows else []
    return [
        Component("the GNU C Library (glibc)",
                  [r"libc\.a", r"libc_nonshared\.a", r"r?crt1\.o", r"crt[in]\.o", r"libm\.a", r"libdl\.a",
                   r"librt\.a"] + pthread,
                  "LGPL-2.1-or-later", glibc_notice(map_text, glibc_source_directory)),
        Component("the GNU C++ library (libstdc++)", [r"libstdc\+\+\.a", r"libsupc\+\+\.a"],
                  "GPL-3.0-or-later WITH GCC-exception-3.1", gcc_runtime_notice),
        Component("the GCC support library (libgcc)",
                  [r"libgcc\.a", r"libgcc_eh\.a", r"crtbegin[ST]?\.o", r"crtend[S]?\.o", r"crtfastmath\.o"],
                  "GPL-3.0-or-later WITH GCC-exception-3.1", gcc_runtime_notice),
        Component("the GCC stack protector library (libssp)", [r"libssp\.a", r"libssp_nonshared\.a"],
                  "GPL-3.0-or-later WITH GCC-exception-3.1", gcc_runtime_notice),
        Component("the MinGW-w64 runtime",
                  [r"crt2\.o", r"dllcrt2\.o", r"libmingw32\.a", r"libmingwex\.a", r"libmsvcrt\.a",
                   r"libmoldname\.a"],
                  "ZPL-2.1 and others", mingw_notice(mingw_package)),
        Component("winpthreads", winpthread, "MIT", mingw_notice(mingw_package)),
    ]


# Import libraries of Windows' own DLLs: they bring no code, only the names
# of functions that Windows itself provides.
WINDOWS_IMPORT_LIBRARIES = r"lib(kernel32|ntdll|user32|advapi32|shell32|ucrtbase|api-ms-win-.*)\.a"


OWN_LIBRARY = "libtagcase.a"


def linked_files(map_text):
    """The archives that gave members to the link, and the objects loaded."""
    files = set()
    # "Archive member included to satisfy reference by file (symbol)": one line
    # per member taken, the archive's path with the member in parentheses.
    section = map_text.split("Archive member included", 1)
    if len(section) == 2:
        body = re.split(r"\n(?:Discarded input sections|Allocating common symbols|Memory Configuration)",
                        section[1], maxsplit=1)[0]
        for archive in re.findall(r"^(\S+\.a)\(", body, flags=re.MULTILINE):
            files.add(pathlib.Path(archive).name)
    # Start-up objects, which are loaded whole.
    for loaded in re.findall(r"^LOAD (\S+\.o)$", map_text, flags=re.MULTILINE):
        files.add(pathlib.Path(loaded).name)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("map_file", type=pathlib.Path)
    parser.add_argument("--source-archive", default="the tagcase source archive of the same version")
    parser.add_argument("--glibc-source", type=pathlib.Path, help="the folder holding the C library's source")
    parser.add_argument("--glibc-version", action="store_true", help="print the C library's source version")
    arguments = parser.parse_args()
    map_text = arguments.map_file.read_text()

    known = components(map_text, arguments.glibc_source)
    present = []
    for file_name in sorted(linked_files(map_text)):
        if (re.fullmatch(WINDOWS_IMPORT_LIBRARIES, file_name) or file_name == OWN_LIBRARY
                or not re.search(r"\.(a|o)$", file_name)):
            continue
        owner = next((component for component in known if component.matches(file_name)), None)
        if owner is None:
            if file_name.endswith(".o") and not re.match(r"(r?crt|crt|dllcrt)", file_name):
                continue  # the program's own objects
            sys.exit(f"notices.py: {file_name} is linked in, and no notice covers it")
        if owner not in present:
            present.append(owner)
    present.sort(key=known.index)
    if arguments.glibc_version:
        if known[0] in present:
            print(glibc_source_version(glibc_package(map_text)))
        return

    out = sys.stdout
    out.write("NOTICES\n\nThis program contains, besides its own code (MIT licence, see LICENSE),\n"
              "runtime code that its compiler linked into it:\n\n")
    for component in present:
        out.write(f"- {component.name}: {component.licence}\n")
    written = set()
    for component in present:
        notice = component.describe(arguments.source_archive)
        out.write("\n" + "=" * 78 + "\n" + component.name + "\n" + "=" * 78 + "\n\n")
        if notice in written:
            out.write("Under the same terms as the part above.\n")
        else:
            out.write(notice)
            written.add(notice)


if __name__ == "__main__":
    main()
