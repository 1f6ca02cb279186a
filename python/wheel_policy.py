"""Whether an extension module may be tagged manylinux_2_17 (manylinux2014).

The policy (PEP 599, PEP 600) lets a wheel's compiled code link only a short
list of system libraries, and ask of them no symbol version newer than glibc
2.17 and GCC 4.8's runtime have. This checks the two in the module's ELF
file, with binutils' objdump; the rest of the policy (no further libraries
in the wheel, code for the baseline of the architecture) the build meets by
construction: the module is the library's code and Python's interface alone,
and the kernels beyond the baseline run only where the CPU has them.

Usable as a program: python3 wheel_policy.py MODULE... prints what each
module needs and the tag it may carry.
"""

import re
import subprocess
import sys

# The libraries that manylinux2014 lets a wheel link (those of the set that
# a library without a graphical interface could use).
ALLOWED_LIBRARIES = frozenset(
    {
        "libc.so.6",
        "libm.so.6",
        "libdl.so.2",
        "librt.so.1",
        "libpthread.so.0",
        "libgcc_s.so.1",
        "libstdc++.so.6",
        "libnsl.so.1",
        "libutil.so.1",
        "libresolv.so.2",
        "libcrypt.so.1",
    }
)
# glibc's own dynamic loader, by the ELF machine (e_machine) it loads for:
# part of every glibc, so a module may link it as it links libc.so.6, with
# the same limit on symbol versions. (On ARM64, code built with a stack
# protector reads the guard, __stack_chk_guard, from the loader.)
DYNAMIC_LOADERS = {
    62: "ld-linux-x86-64.so.2",
    3: "ld-linux.so.2",
    183: "ld-linux-aarch64.so.1",
    40: "ld-linux-armhf.so.3",
    22: "ld64.so.1",
}
# PowerPC's loader is named by the byte order.
POWERPC_LOADERS = {"little": "ld64.so.2", "big": "ld64.so.1"}
# The newest version of each symbol-version family that manylinux2014 has.
NEWEST_VERSIONS = {"GLIBC": (2, 17), "CXXABI": (1, 3, 7), "GLIBCXX": (3, 4, 19), "GCC": (4, 8, 0)}
ARCHITECTURES = frozenset({"x86_64", "i686", "aarch64", "armv7l", "ppc64", "ppc64le", "s390x"})


def dynamic_loader(module):
    """The name of glibc's dynamic loader for MODULE's machine, or None."""
    with open(module, "rb") as elf:
        header = elf.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    order = "little" if header[5] == 1 else "big"
    machine = int.from_bytes(header[18:20], order)
    return POWERPC_LOADERS[order] if machine == 21 else DYNAMIC_LOADERS.get(machine)


def needs(module):
    """The libraries MODULE links and the symbol versions it asks of them."""
    listing = subprocess.run(
        ["objdump", "-p", module], check=True, capture_output=True, text=True, env={"LC_ALL": "C"}
    ).stdout
    libraries = re.findall(r"^\s+NEEDED\s+(\S+)$", listing, re.MULTILINE)
    versions = []
    library = None
    references = listing.partition("Version References:")[2]
    for line in references.splitlines():
        if match := re.match(r"\s+required from (\S+):$", line):
            library = match.group(1)
        elif match := re.match(r"\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$", line):
            versions.append((library, match.group(1)))
    return libraries, versions


def violations(module):
    """What in MODULE breaks manylinux2014, in words; empty if nothing."""
    libraries, versions = needs(module)
    allowed = ALLOWED_LIBRARIES | {dynamic_loader(module)}
    found = [f"links {library}, which the policy does not allow" for library in libraries if library not in allowed]
    for library, version in versions:
        family, _, number = version.partition("_")
        newest = NEWEST_VERSIONS.get(family)
        parts = tuple(int(part) for part in number.split(".")) if re.fullmatch(r"[0-9.]+", number) else None
        if newest is None or parts is None:
            found.append(f"needs {version} of {library}, which the policy does not allow")
        elif parts > newest:
            found.append(f"needs {version} of {library}, newer than {family}_{'.'.join(map(str, newest))}")
    return found


def platform_tag(module, architecture):
    """The manylinux platform tag for MODULE built for ARCHITECTURE, or None."""
    if architecture not in ARCHITECTURES or violations(module):
        return None
    return f"manylinux_2_17_{architecture}.manylinux2014_{architecture}"


if __name__ == "__main__":
    for path in sys.argv[1:]:
        libraries, versions = needs(path)
        print(f"{path}: links {', '.join(libraries)}; needs {', '.join(sorted({v for _, v in versions}))}")
        for problem in violations(path):
            print(f"  {problem}")
        print(f"  {'meets manylinux2014' if not violations(path) else 'does not meet manylinux2014'}")
