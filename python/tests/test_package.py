"""The package as users get it: the sdist and the wheels that
scripts/python_dist.sh makes (as the release does), installed with pip into
fresh virtual environments without a network, imported from elsewhere,
converting, typed; each wheel's manylinux and abi3 tags earned, and the one
pip picks for each CPython and machine. The ARM64 wheels are cross-built and
tested under qemu-aarch64 with Debian's arm64 CPython."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import urllib.parse
import zipfile

import pytest

from conftest import SOURCE_DIR

# Loaded from its file: python/ on sys.path would put the source's tagcase,
# which has no compiled module, before the built one (also for the worker
# processes of other tests, which start with this process's path).
_spec = importlib.util.spec_from_file_location("wheel_policy", SOURCE_DIR / "python" / "wheel_policy.py")
wheel_policy = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wheel_policy)
_spec = importlib.util.spec_from_file_location("stable_abi", SOURCE_DIR / "python" / "stable_abi.py")
stable_abi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stable_abi)

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# A snapshot's version, so that its spelling for Python is checked too.
SNAPSHOT = "1.4.0~dev.7+gabcdef0"
SNAPSHOT_PYTHON = "1.4.0.dev7+gabcdef0"
DOCUMENT = '<a href="x.html" class=nav>Home</a>'
CONVERTED = '<A HREF="x.html" CLASS=NAV>Home</A>'

pytestmark = pytest.mark.skipif(
    not (SOURCE_DIR / ".git").exists() or shutil.which("git") is None,
    reason="the package is made from a git checkout",
)


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{' '.join(map(str, command))}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


# What the ARM64 wheels need here: the cross compiler, Debian's arm64 Python
# (its configuration and headers) and qemu; scripts/test-all.sh installs them.
ARM64_MISSING = [
    what
    for what, present in (
        ("g++-aarch64-linux-gnu", shutil.which("aarch64-linux-gnu-gcc")),
        ("libpython3.11-dev:arm64", os.path.exists("/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h")),
        ("qemu-user", shutil.which("qemu-aarch64")),
    )
    if not present
]
MACHINES = ["x86_64"] + (["aarch64"] if not ARM64_MISSING else [])
KINDS = ["cp311", "abi3"]
ELF_MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}


def needs_arm64():
    if ARM64_MISSING:
        # CI must build and test them; elsewhere they are skipped, by name.
        if os.environ.get("CI"):
            pytest.fail(f"the ARM64 wheels need {', '.join(ARM64_MISSING)}")
        pytest.skip(f"the ARM64 wheels need {', '.join(ARM64_MISSING)}")


def wheel_name(version, machine, kind):
    abi = "abi3" if kind == "abi3" else kind
    return f"tagcase-{version}-cp311-{abi}-manylinux_2_17_{machine}.manylinux2014_{machine}.whl"


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The sdist, and the wheels by machine and kind."""
    out = tmp_path_factory.mktemp("dist")
    environment = dict(os.environ, TAGCASE_PACKAGE_VERSION=SNAPSHOT)
    options = ["--worktree"] + (["--arm64"] if "aarch64" in MACHINES else [])
    run("bash", SOURCE_DIR / "scripts" / "python_dist.sh", *options, out, env=environment)
    (sdist,) = out.glob("*.tar.gz")
    wheels = {}
    for wheel in out.glob("*.whl"):
        _, _, python, abi, platform_tag = wheel.name.removesuffix(".whl").split("-")
        machine = platform_tag.split(".")[0].removeprefix("linux_").removeprefix("manylinux_2_17_")
        wheels[machine, "abi3" if abi == "abi3" else python] = wheel
    return sdist, wheels


def venv(path, *options):
    run(PYTHON, "-m", "venv", *options, path)
    return path / "bin" / "python"


def check_installed(python, prefix, elsewhere):
    """Imports tagcase with PYTHON from ELSEWHERE: the copy under PREFIX."""
    script = textwrap.dedent(
        f"""
        import importlib.metadata, io, tagcase
        print(tagcase.__file__)
        print(tagcase.__version__, importlib.metadata.version("tagcase"))
        assert tagcase.convert({DOCUMENT!r}) == {CONVERTED!r}
        assert tagcase.convert({DOCUMENT!r}.encode()) == {CONVERTED!r}.encode()
        with tagcase.open(io.BytesIO(b"<p class=x>y</p>")) as f:
            assert f.read() == b"<P CLASS=X>y</P>"
        print(tagcase.kernel)
        """
    )
    lines = run(python, "-c", script, cwd=elsewhere, env={"PATH": os.environ["PATH"]}).splitlines()
    assert lines[0].startswith(str(prefix)), f"imported {lines[0]}, not the installed copy under {prefix}"
    assert lines[1] == f"{SNAPSHOT_PYTHON} {SNAPSHOT_PYTHON}"


def test_the_archive_is_the_source_and_the_sdist(dist):
    sdist, wheels = dist
    assert sdist.name == f"tagcase-{SNAPSHOT}.tar.gz"
    assert sorted(wheel.name for wheel in wheels.values()) == sorted(
        wheel_name(SNAPSHOT_PYTHON, machine, kind) for machine in MACHINES for kind in KINDS
    )
    listing = run("tar", "-tzf", sdist).splitlines()
    top = f"tagcase-{SNAPSHOT}/"
    for path in ("PKG-INFO", "pyproject.toml", "setup.py", "lib/dispatch.cpp", "include/tagcase/tagcase.h",
                 "python/tagcase/_tagcase.c", "python/stable_abi.py", "CMakeLists.txt"):
        assert top + path in listing
    info = run("tar", "-xzOf", sdist, top + "PKG-INFO")
    assert f"\nVersion: {SNAPSHOT_PYTHON}\n" in info and "\nName: tagcase\n" in info


@pytest.mark.parametrize("kind", KINDS)
def test_the_wheel_installs_without_a_network_and_imports_from_elsewhere(dist, tmp_path, kind):
    wheel = dist[1]["x86_64", kind]
    python = venv(tmp_path / "venv")
    run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check_installed(python, tmp_path / "venv", elsewhere)
    names = zipfile.ZipFile(wheel).namelist()
    assert "tagcase/py.typed" in names and "tagcase/_tagcase.pyi" in names


def test_the_sdist_builds_and_installs_with_debians_tools(dist, tmp_path):
    sdist, _ = dist
    # Debian's setuptools and wheel, from the system's packages, build it.
    python = venv(tmp_path / "venv", "--system-site-packages")
    run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--no-build-isolation", sdist)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check_installed(python, tmp_path / "venv", elsewhere)


@pytest.mark.parametrize("machine,kind", [(machine, kind) for machine in ELF_MACHINES for kind in KINDS])
def test_each_wheels_tags_are_earned(dist, tmp_path, machine, kind):
    if machine == "aarch64":
        needs_arm64()
    wheel = dist[1][machine, kind]
    with zipfile.ZipFile(wheel) as archive:
        (module,) = [name for name in archive.namelist() if name.endswith(".so")]
        archive.extract(module, tmp_path)
    assert module == "tagcase/_tagcase." + ("abi3.so" if kind == "abi3" else f"cpython-311-{machine}-linux-gnu.so")
    path = tmp_path / module
    assert re.search(rf"^\s*Machine:\s+{ELF_MACHINES[machine]}$", run("readelf", "-h", path), re.MULTILINE)
    libraries, versions = wheel_policy.needs(path)
    # The library needs no C++ runtime, and the module nothing but glibc (on
    # ARM64 its loader too, for the stack protector's guard).
    assert "libc.so.6" in libraries and set(libraries) <= {"libc.so.6", wheel_policy.dynamic_loader(path)}
    newest = max(tuple(map(int, v.split("_", 1)[1].split("."))) for _, v in versions if v.startswith("GLIBC_"))
    assert newest <= (2, 17) and wheel_policy.violations(path) == []
    assert wheel.name.endswith(f"-{wheel_policy.platform_tag(path, machine)}.whl")
    # Every symbol it takes from Python is in the stable ABI, or (reading str
    # in place) some are not.
    if kind == "abi3":
        assert stable_abi.outside(path) == []
        assert "PyObject_GetBuffer" in stable_abi.interpreter_symbols(path)
    else:
        assert stable_abi.outside(path) != []


# What pip installs for each CPython and machine, from the release's wheels
# and sdist, without a compiler: the fast module on 3.11, the abi3 one on
# every later version; 3.10 gets nothing.
@pytest.mark.parametrize(
    "python_version,machine,picked",
    [
        ("3.11", "x86_64", "cp311"),
        ("3.12", "x86_64", "abi3"),
        ("3.13", "x86_64", "abi3"),
        ("3.14", "x86_64", "abi3"),
        ("3.11", "aarch64", "cp311"),
        ("3.13", "aarch64", "abi3"),
        ("3.10", "x86_64", None),
    ],
)
def test_pip_picks_the_wheel_for_each_python(dist, pip_python, tmp_path, python_version, machine, picked):
    if machine == "aarch64":
        needs_arm64()
    sdist, wheels = dist
    result = subprocess.run(
        # (pip plans for another Python only when installing into a folder.)
        [pip_python, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--report", "-", "--quiet",
         "--target", tmp_path / "target", "--no-index", "--find-links", sdist.parent, "--only-binary=:all:", "--implementation", "cp",
         "--python-version", python_version, "--platform", f"manylinux2014_{machine}", "tagcase"],
        capture_output=True, text=True,
    )
    if picked is None:
        assert result.returncode != 0 and "No matching distribution" in result.stderr, result.stdout + result.stderr
        return
    assert result.returncode == 0, result.stderr
    (item,) = json.loads(result.stdout)["install"]
    assert urllib.parse.unquote(item["download_info"]["url"]).endswith("/" + wheels[machine, picked].name)


@pytest.fixture(scope="module")
def pip_python(tmp_path_factory):
    """A virtual environment's Python, whose pip may plan installs."""
    return venv(tmp_path_factory.mktemp("pip") / "venv")


def installed_module(python, elsewhere, *qemu, environment):
    """The tagcase module PYTHON imports from ELSEWHERE, and its kernel."""
    script = "import tagcase, tagcase._tagcase as m; print(m.__file__); print(tagcase.kernel)"
    return run(*qemu, python, "-c", script, cwd=elsewhere, env=environment).splitlines()


# The conversion tests, but for the one that checks a build of the project's
# own version: these wheels carry a snapshot's.
CONVERSION_TESTS = [SOURCE_DIR / "python" / "tests" / "test_convert.py", "-k", "not test_the_package_says_what_it_is"]


def run_together(commands, cwd, environments):
    """Runs the COMMANDS at once (each takes a core for a minute or more)
    and requires each to pass."""
    processes = [
        subprocess.Popen(command, cwd=cwd, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for command, environment in zip(commands, environments)
    ]
    outputs = [process.communicate()[0] for process in processes]
    for command, process, output in zip(commands, processes, outputs):
        assert process.returncode == 0, f"{' '.join(map(str, command))}:\n{output}"


def test_the_x86_64_wheels_pass_the_conversion_tests(dist, tmp_path):
    # Each installed beside Debian's pytest, hypothesis and numpy; the native
    # program (TAGCASE_PROGRAM) gives the expected output.
    commands, environments = [], []
    for kind in KINDS:
        python = venv(tmp_path / kind, "--system-site-packages")
        run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", dist[1]["x86_64", kind])
        environment = {"PATH": os.environ["PATH"], "TAGCASE_PROGRAM": os.environ["TAGCASE_PROGRAM"]}
        module, _ = installed_module(python, tmp_path, environment=environment)
        assert module.startswith(str(tmp_path / kind))
        assert module.endswith(".abi3.so" if kind == "abi3" else "-x86_64-linux-gnu.so")
        commands.append([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *CONVERSION_TESTS])
        environments.append(environment)
    run_together(commands, tmp_path, environments)


@pytest.fixture(scope="module")
def arm64_python(tmp_path_factory):
    """Debian's arm64 CPython 3.11 with its standard library, and numpy,
    unpacked with dpkg-deb into a root for qemu's -L (they cannot be installed
    beside the amd64 ones); the shared libraries they use are the arm64 ones
    that multiarch installed with libpython3.11-dev:arm64."""
    needs_arm64()
    work = tmp_path_factory.mktemp("arm64-python")
    packages = ["python3.11-minimal", "libpython3.11-minimal", "libpython3.11-stdlib", "python3-numpy"]
    run("apt-get", "download", "-q", *[f"{package}:arm64" for package in packages], cwd=work)
    root = work / "root"
    for package in sorted(work.glob("*.deb")):
        run("dpkg-deb", "-x", package, root)
    # numpy on a path of its own: in the root, /usr/lib/python3/dist-packages
    # would hide the system's (pytest and hypothesis, in pure Python).
    site = work / "numpy-site"
    (root / "usr" / "lib" / "python3" / "dist-packages").rename(site)
    shutil.rmtree(root / "usr" / "lib" / "python3")
    shutil.rmtree(root / "usr" / "lib" / "python3.11" / "dist-packages", ignore_errors=True)
    return root, site


def test_the_arm64_wheels_pass_the_conversion_tests_under_qemu(dist, arm64_python, pip_python, tmp_path):
    root, numpy_site = arm64_python
    qemu = ["qemu-aarch64", "-L", root]
    python = root / "usr" / "bin" / "python3.11"
    commands, environments = [], []
    for kind in KINDS:
        # pip installs it for an arm64 CPython 3.11, refusing a wheel of
        # another machine or Python.
        target = tmp_path / kind
        run(pip_python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--no-deps", "--target", target,
            "--only-binary=:all:", "--implementation", "cp", "--python-version", "3.11",
            "--platform", "manylinux2014_aarch64", dist[1]["aarch64", kind])
        environment = {
            "PATH": os.environ["PATH"],
            "TAGCASE_PROGRAM": os.environ["TAGCASE_PROGRAM"],
            "PYTHONPATH": f"{target}:{numpy_site}:/usr/lib/python3/dist-packages",
            # 25 random examples of each property test, against 200 natively:
            # with 200, Python under qemu took 201 s for the two wheels, with
            # 25, 87 s (both at load 8 to 11).
            "TAGCASE_RANDOM_EXAMPLES": "25",
        }
        module, kernel = installed_module(python, tmp_path, *qemu, environment=environment)
        assert module.startswith(str(target))
        assert module.endswith(".abi3.so" if kind == "abi3" else "-aarch64-linux-gnu.so")
        assert kernel == "neon"
        commands.append([*qemu, python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *CONVERSION_TESTS])
        environments.append(environment)
    run_together(commands, tmp_path, environments)


@pytest.mark.skipif(shutil.which("objdump") is None or shutil.which("cc") is None, reason="needs cc and objdump")
def test_the_policy_refuses_what_it_must(tmp_path):
    # A module that links a library outside the policy's list, and one that
    # asks glibc for a symbol version newer than 2.17 (getrandom: 2.25).
    (tmp_path / "other.c").write_text("int other(void) { return 1; }\n")
    run("cc", "-shared", "-fPIC", "-o", tmp_path / "libother.so", tmp_path / "other.c")
    (tmp_path / "linked.c").write_text("int other(void);\nint f(void) { return other(); }\n")
    run("cc", "-shared", "-fPIC", "-o", tmp_path / "linked.so", tmp_path / "linked.c", f"-L{tmp_path}", "-lother")
    (tmp_path / "newer.c").write_text(
        "#include <sys/random.h>\nint f(char* b) { return (int)getrandom(b, 1, 0); }\n"
    )
    run("cc", "-shared", "-fPIC", "-o", tmp_path / "newer.so", tmp_path / "newer.c")
    (tmp_path / "plain.c").write_text("#include <string.h>\nsize_t f(const char* s) { return strlen(s); }\n")
    run("cc", "-shared", "-fPIC", "-o", tmp_path / "plain.so", tmp_path / "plain.c")
    # One that links another machine's dynamic loader (a library of that
    # name): only its own machine's is glibc's.
    run("cc", "-shared", "-fPIC", "-Wl,-soname,ld-linux-aarch64.so.1", "-o", tmp_path / "ld-linux-aarch64.so.1",
        tmp_path / "other.c")
    run("cc", "-shared", "-fPIC", "-o", tmp_path / "foreign.so", tmp_path / "linked.c", tmp_path / "ld-linux-aarch64.so.1")

    assert any("libother.so" in problem for problem in wheel_policy.violations(tmp_path / "linked.so"))
    assert any("GLIBC_2.25" in problem for problem in wheel_policy.violations(tmp_path / "newer.so"))
    assert wheel_policy.platform_tag(tmp_path / "newer.so", "x86_64") is None
    assert wheel_policy.violations(tmp_path / "plain.so") == []
    assert wheel_policy.platform_tag(tmp_path / "plain.so", "x86_64") == "manylinux_2_17_x86_64.manylinux2014_x86_64"
    assert wheel_policy.platform_tag(tmp_path / "plain.so", "riscv64") is None
    assert any("ld-linux-aarch64.so.1" in problem for problem in wheel_policy.violations(tmp_path / "foreign.so"))
    assert wheel_policy.dynamic_loader(tmp_path / "plain.so") == "ld-linux-x86-64.so.2"


# A module that declares and calls a function outside the stable ABI
# (PyUnicode_AsUTF8 joined it in 3.13), beside one that keeps to it.
OUTSIDE_THE_STABLE_ABI = """
const char *PyUnicode_AsUTF8(PyObject *);
__attribute__((visibility("default"))) Py_ssize_t tagcase_outside(PyObject *text) {
    return (Py_ssize_t)PyUnicode_AsUTF8(text)[0];
}
"""


@pytest.mark.skipif(not stable_abi.symbol_list_path().exists(), reason="the list is in libpython3.11-testsuite")
def test_the_stable_abi_check_refuses_what_it_must(tmp_path):
    header = "#define Py_LIMITED_API 0x030B0000\n#include <Python.h>\n"
    keeps = "Py_ssize_t f(PyObject *text) { Py_ssize_t n; return PyUnicode_AsUTF8AndSize(text, &n) ? n : -1; }\n"
    include = f"-I{sysconfig.get_paths()['include']}"
    # Declared weak, the function is still used wherever the interpreter has it.
    weak = "__attribute__((weak))" + OUTSIDE_THE_STABLE_ABI
    for name, code in (("keeps", keeps), ("outside", keeps + OUTSIDE_THE_STABLE_ABI), ("weak", keeps + weak)):
        (tmp_path / f"{name}.c").write_text(header + code)
        run("cc", "-shared", "-fPIC", include, "-o", tmp_path / f"{name}.abi3.so", tmp_path / f"{name}.c")
    assert stable_abi.outside(tmp_path / "keeps.abi3.so") == []
    assert stable_abi.outside(tmp_path / "outside.abi3.so") == ["PyUnicode_AsUTF8"]
    assert stable_abi.outside(tmp_path / "weak.abi3.so") == ["PyUnicode_AsUTF8"]
    with pytest.raises(ValueError, match="outside CPython's stable ABI: PyUnicode_AsUTF8$"):
        stable_abi.check(tmp_path / "outside.abi3.so")
    stable_abi.check(tmp_path / "keeps.abi3.so")
    shutil.copy(tmp_path / "keeps.abi3.so", tmp_path / "keeps.so")
    with pytest.raises(ValueError, match="ends in .abi3.so"):
        stable_abi.check(tmp_path / "keeps.so")
    checker = subprocess.run([PYTHON, SOURCE_DIR / "python" / "stable_abi.py", tmp_path / "outside.abi3.so"],
                             capture_output=True, text=True)
    assert checker.returncode == 1 and "outside the stable ABI: PyUnicode_AsUTF8" in checker.stdout
    assert "PyModule_Create2" in stable_abi.stable_abi_symbols() and "PyUnicode_AsUTF8" not in stable_abi.stable_abi_symbols()


@pytest.mark.skipif(not stable_abi.symbol_list_path().exists(), reason="the list is in libpython3.11-testsuite")
def test_the_build_makes_no_abi3_wheel_of_a_module_outside_the_stable_abi(dist, tmp_path):
    # The package's own module with one such function added: the build fails
    # and names it, and leaves no wheel.
    sdist, _ = dist
    run("tar", "-xzf", sdist, "-C", tmp_path)
    (source,) = tmp_path.glob("tagcase-*")
    module = source / "python" / "tagcase" / "_tagcase.c"
    module.write_text(module.read_text() + OUTSIDE_THE_STABLE_ABI)
    environment = dict(os.environ, TAGCASE_PYTHON_ABI="abi3")
    build = subprocess.run([PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", tmp_path / "out"],
                           cwd=source, env=environment, capture_output=True, text=True)
    assert build.returncode != 0
    assert "no abi3 wheel" in build.stderr and "outside CPython's stable ABI: PyUnicode_AsUTF8" in build.stderr, build.stderr
    assert not list((tmp_path / "out").glob("*.whl"))


@pytest.mark.skipif(subprocess.run([PYTHON, "-m", "mypy", "--version"], capture_output=True).returncode != 0,
                    reason="mypy (Debian: python3-mypy) checks the types")
def test_the_installed_types_serve_a_strict_project(dist, tmp_path):
    wheel = dist[1]["x86_64", "cp311"]
    python = venv(tmp_path / "venv")
    run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel)
    (tmp_path / "good.py").write_text(
        textwrap.dedent(
            """
            import copy, io, mmap, pickle
            import tagcase

            text: str = tagcase.convert("<a>")
            data: bytes = tagcase.convert(b"<a>") + tagcase.convert(memoryview(b"<a>"))
            either: str | bytes = tagcase.convert(text if len(data) else data)
            buffer = bytearray(b"<a>")
            tagcase.convert_in_place(buffer)
            converter = tagcase.Converter(in_tag=True)
            piece: bytes = converter.convert(bytearray(b"a>"))
            flags: tuple[bool, bool] = (converter.in_tag, converter.in_quote)
            twin: tagcase.Converter = copy.copy(converter)
            converter.reset()
            with tagcase.open(io.BytesIO(b"<a>")) as reader:
                read: bytes = reader.read()
            with tagcase.open("out.txt", "wt", encoding="utf-8") as writer:
                written: int = writer.write("<a>")
            tagcase.convert_file("a.html", "b.html")
            version: str = tagcase.__version__ + tagcase.kernel
            """
        )
    )
    (tmp_path / "bad.py").write_text(
        textwrap.dedent(
            """
            import tagcase

            text: str = tagcase.convert(b"<a>")
            tagcase.convert_in_place(b"<a>")
            tagcase.convert(42)
            """
        )
    )
    mypy = [PYTHON, "-m", "mypy", "--strict", "--cache-dir=/dev/null", f"--python-executable={python}"]
    run(*mypy, tmp_path / "good.py", cwd=tmp_path)
    bad = subprocess.run([*mypy, tmp_path / "bad.py"], capture_output=True, text=True, cwd=tmp_path)
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert bad.stdout.count("error:") == 3, bad.stdout


@pytest.mark.parametrize("filled_by", ["the source archive", "a wheel"])
def test_a_full_disk_leaves_no_cut_file_under_a_final_name(dist, tmp_path, filled_by):
    # A file system of its own (tmpfs) sized from the files the fixture
    # made: too small for the archive, or holding the archive but not the
    # wheels. Whatever fails, the folder must hold nothing: no archive or
    # wheel cut short under the name a user would install from, no
    # temporary file either.
    sdist, wheels = dist
    smallest_wheel = min(wheel.stat().st_size for wheel in wheels.values())
    size = sdist.stat().st_size // 2 if filled_by == "the source archive" else sdist.stat().st_size + smallest_wheel // 2
    out = tmp_path / "disk"
    out.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(out)], capture_output=True)
    if mounted.returncode != 0:
        pytest.fail(f"cannot mount a small tmpfs (the test needs root): {mounted.stderr.decode().strip()}")
    try:
        made = subprocess.run(
            ["bash", SOURCE_DIR / "scripts" / "python_dist.sh", "--worktree", out],
            capture_output=True,
            text=True,
            env=dict(os.environ, TAGCASE_PACKAGE_VERSION=SNAPSHOT),
        )
        assert made.returncode != 0, made.stdout
        assert "No space left on device" in made.stderr
        assert sorted(path.name for path in out.iterdir()) == []
    finally:
        subprocess.run(["umount", str(out)], check=True)


def test_a_relative_folder_is_taken_from_where_the_script_runs(dist, tmp_path):
    # And a temporary folder whose path holds characters special to tar's
    # patterns; the builds' own temporary files go into the script's, which
    # it removes.
    temporary = tmp_path / "tmp,[x]"
    temporary.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    made = subprocess.run(
        ["bash", SOURCE_DIR / "scripts" / "python_dist.sh", "--worktree", "out"],
        capture_output=True,
        text=True,
        cwd=elsewhere,
        env=dict(os.environ, TAGCASE_PACKAGE_VERSION=SNAPSHOT, TMPDIR=str(temporary)),
    )
    assert made.returncode == 0, made.stderr
    sdist, wheels = dist
    expected = sorted([sdist.name] + [wheel.name for (machine, _), wheel in wheels.items() if machine == "x86_64"])
    assert sorted(path.name for path in (elsewhere / "out").iterdir()) == expected
    assert not (SOURCE_DIR / "out").exists()
    assert list(temporary.iterdir()) == []
