#!/usr/bin/env python3
"""Writes the notices for the runtime code linked into a program, as its
linker's map file shows it: which runtime archives and start-up objects gave
code to the program, and the licence of each.

Usage: notices.py MAP_FILE [--source-archive NAME] > NOTICES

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
        return subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version} (source package ${source:Package})",
                               package], check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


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


def glibc_notice(development_package):
    def notice(source_archive):
        package = debian_package_version(development_package) or development_package
        return wrap(f"""The GNU C Library is free software under the GNU Lesser General Public
License, version 2.1 or (at your option) any later version; its text follows.
The copy linked into this program comes from Debian 12's {package}.
Its source is that Debian source package (`apt-get source` with its name and
version), which holds the GNU project's glibc release of the same number.

As section 6 of that licence provides, you may relink this program with a
modified C library: its complete source is {source_archive}, published with
this archive, and its README says how to build it; link the program fully
static against your library (`-static-pie`, as the release does).""") + "\n" + LGPL_2_1.read_text()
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


def components(map_text):
    windows = "-w64-mingw32" in map_text
    mingw_package = "mingw-w64-i686-dev" if "i686-w64-mingw32" in map_text else "mingw-w64-x86-64-dev"
    # libpthread.a is glibc's on Linux, and a copy of winpthreads in MinGW.
    pthread = [] if windows else [r"libpthread\.a"]
    winpthread = [r"libwinpthread\.a", r"libpthread\.a"] if windows else []
    if "aarch64-linux-gnu" in map_text:
        glibc_package = "libc6-dev-arm64-cross"
    elif "i686-linux-gnu" in map_text:
        glibc_package = "libc6-dev-i386-cross"
    else:
        glibc_package = "libc6-dev"
    return [
        Component("the GNU C Library (glibc)",
                  [r"libc\.a", r"libc_nonshared\.a", r"r?crt1\.o", r"crt[in]\.o", r"libm\.a", r"libdl\.a",
                   r"librt\.a"] + pthread,
                  "LGPL-2.1-or-later", glibc_notice(glibc_package)),
        Component("the GNU C++ library (libstdc++)", [r"libstdc\+\+\.a", r"libsupc\+\+\.a"],
                  "GPL-3.0-or-later WITH GCC-exception-3.1", gcc_runtime_notice),
        Component("the GCC support library (libgcc)",
                  [r"libgcc\.a", r"libgcc_eh\.a", r"crtbegin[ST]?\.o", r"crtend[S]?\.o", r"crtfastmath\.o"],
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
    arguments = parser.parse_args()
    map_text = arguments.map_file.read_text()

    known = components(map_text)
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
