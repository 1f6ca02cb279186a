"""Whether an extension module keeps to CPython's stable ABI (abi3).

A module built with Py_LIMITED_API may still call a function outside the
stable ABI, by a header that does not hide it or by a declaration of its
own; such a wheel would load on the CPython that built it and fail on the
next. This reads the symbols the module takes from the interpreter (the
undefined, unversioned ones in its dynamic symbol table, with binutils'
readelf, for any architecture) and requires each to be in the stable ABI's
own list: the one CPython's test of those symbols holds
(Lib/test/test_stable_abi_ctypes.py, in Debian's libpython3.X-testsuite),
for the Python version the module was built for.

Usable as a program: python3 stable_abi.py MODULE... names each symbol
outside the stable ABI, and exits with 1 if any is.
"""

import ast
import functools
import re
import subprocess
import sys
from pathlib import Path

# Feature macros that Linux builds of CPython define (the list adds their
# symbols only where they are defined); Windows' and debug builds' are left
# out.
LINUX_FEATURE_MACROS = frozenset({"HAVE_FORK", "PY_HAVE_THREAD_NATIVE_ID"})
# Functions of the stable ABI that the generated list leaves out because
# some platforms did not export them (bpo-44133); PyModule_Create and
# PyModule_FromDefAndSpec, macros under the limited API, call them.
LEFT_OUT_OF_THE_LIST = frozenset({"PyModule_Create2", "PyModule_FromDefAndSpec2"})


def symbol_list_path(version=(3, 11)):
    """Where the stable ABI's list for Python VERSION is on this system."""
    return Path(f"/usr/lib/python{version[0]}.{version[1]}/test/test_stable_abi_ctypes.py")


@functools.lru_cache(maxsize=None)
def stable_abi_symbols(path=None):
    """The stable ABI's symbols on Linux, from the list at PATH."""
    path = Path(path) if path else symbol_list_path()
    if not path.exists():
        raise FileNotFoundError(
            f"{path}: the stable ABI's list of symbols is not there (Debian: libpython3.11-testsuite)"
        )
    tree = ast.parse(path.read_text(encoding="utf-8"))
    symbols = set()

    def names(node):
        return {element.value for element in node.elts if isinstance(element, ast.Constant)}

    for statement in tree.body:
        if isinstance(statement, ast.Assign) and any(
            isinstance(target, ast.Name) and target.id == "SYMBOL_NAMES" for target in statement.targets
        ):
            symbols |= names(statement.value)
        elif isinstance(statement, ast.If):
            # if feature_macros['NAME']: SYMBOL_NAMES += (...)
            test = statement.test
            macro = test.slice.value if isinstance(test, ast.Subscript) and isinstance(test.slice, ast.Constant) else None
            if macro in LINUX_FEATURE_MACROS:
                for inner in statement.body:
                    if isinstance(inner, ast.AugAssign) and isinstance(inner.target, ast.Name) and inner.target.id == "SYMBOL_NAMES":
                        symbols |= names(inner.value)
    if len(symbols) < 500:
        raise ValueError(f"{path}: only {len(symbols)} symbols read; is it the stable ABI's list?")
    return frozenset(symbols | LEFT_OUT_OF_THE_LIST)


def interpreter_symbols(module):
    """The symbols MODULE takes from the interpreter: undefined and without
    a version (every symbol of the C library has one); weak ones too where
    they are Python's (a weak reference is still a use where it resolves),
    but not the C runtime's own weak hooks (__gmon_start__, _ITM_*)."""
    listing = subprocess.run(
        ["readelf", "--dyn-syms", "--wide", module], check=True, capture_output=True, text=True, env={"LC_ALL": "C"}
    ).stdout
    symbols = set()
    for line in listing.splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] == "UND":
            name = fields[7]
            python_name = re.match(r"_?Py", name) is not None
            if "@" not in name and (fields[4] != "WEAK" or python_name):
                symbols.add(name)
    return symbols


def outside(module, symbol_list=None):
    """The symbols MODULE takes from the interpreter that the stable ABI
    lacks, sorted; empty if it keeps to it."""
    allowed = stable_abi_symbols(symbol_list)
    return sorted(symbol for symbol in interpreter_symbols(module) if symbol not in allowed)


def check(module, symbol_list=None):
    """Raises ValueError naming what in MODULE is outside the stable ABI."""
    if not re.search(r"\.abi3\.so$", str(module)):
        raise ValueError(f"{module}: an abi3 module's file name ends in .abi3.so")
    found = outside(module, symbol_list)
    if found:
        raise ValueError(f"{module} uses symbols outside CPython's stable ABI: {', '.join(found)}")


if __name__ == "__main__":
    failed = False
    for path in sys.argv[1:]:
        found = outside(path)
        if found:
            failed = True
            print(f"{path}: outside the stable ABI: {', '.join(found)}")
        else:
            print(f"{path}: keeps to the stable ABI ({len(interpreter_symbols(path))} symbols of the interpreter)")
    sys.exit(1 if failed else 0)
