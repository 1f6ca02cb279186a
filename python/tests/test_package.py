"""The package as users get it: the sdist and the wheel that
scripts/python_dist.sh makes (as the release does), installed with pip into
fresh virtual environments without a network, imported from elsewhere,
converting, typed; and the wheel's manylinux tag earned."""

import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

from conftest import SOURCE_DIR

# Loaded from its file: python/ on sys.path would put the source's tagcase,
# which has no compiled module, before the built one (also for the worker
# processes of other tests, which start with this process's path).
_spec = importlib.util.spec_from_file_location("wheel_policy", SOURCE_DIR / "python" / "wheel_policy.py")
wheel_policy = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wheel_policy)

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


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    environment = dict(os.environ, TAGCASE_PACKAGE_VERSION=SNAPSHOT)
    run("bash", SOURCE_DIR / "scripts" / "python_dist.sh", "--worktree", out, env=environment)
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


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
    sdist, wheel = dist
    assert sdist.name == f"tagcase-{SNAPSHOT}.tar.gz"
    assert wheel.name.startswith(f"tagcase-{SNAPSHOT_PYTHON}-cp{sys.version_info.major}{sys.version_info.minor}-")
    listing = run("tar", "-tzf", sdist).splitlines()
    top = f"tagcase-{SNAPSHOT}/"
    for path in ("PKG-INFO", "pyproject.toml", "setup.py", "lib/dispatch.cpp", "include/tagcase/tagcase.h",
                 "python/tagcase/_tagcase.c", "CMakeLists.txt"):
        assert top + path in listing
    info = run("tar", "-xzOf", sdist, top + "PKG-INFO")
    assert f"\nVersion: {SNAPSHOT_PYTHON}\n" in info and "\nName: tagcase\n" in info


def test_the_wheel_installs_without_a_network_and_imports_from_elsewhere(dist, tmp_path):
    _, wheel = dist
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


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) reads the module")
def test_the_wheel_tag_is_earned(dist, tmp_path):
    _, wheel = dist
    with zipfile.ZipFile(wheel) as archive:
        (module,) = [name for name in archive.namelist() if name.endswith(".so")]
        archive.extract(module, tmp_path)
    libraries, versions = wheel_policy.needs(tmp_path / module)
    assert libraries == ["libc.so.6"], "the library needs no C++ runtime, and the module nothing else"
    newest = max(tuple(map(int, v.split("_", 1)[1].split("."))) for _, v in versions if v.startswith("GLIBC_"))
    platform_tag = wheel.name.rsplit("-", 1)[1].removesuffix(".whl")
    if wheel_policy.violations(tmp_path / module):
        assert platform_tag.startswith("linux_")
    else:
        assert newest <= (2, 17)
        assert platform_tag.startswith("manylinux_2_17_") and ".manylinux2014_" in platform_tag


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

    assert any("libother.so" in problem for problem in wheel_policy.violations(tmp_path / "linked.so"))
    assert any("GLIBC_2.25" in problem for problem in wheel_policy.violations(tmp_path / "newer.so"))
    assert wheel_policy.platform_tag(tmp_path / "newer.so", "x86_64") is None
    assert wheel_policy.violations(tmp_path / "plain.so") == []
    assert wheel_policy.platform_tag(tmp_path / "plain.so", "x86_64") == "manylinux_2_17_x86_64.manylinux2014_x86_64"
    assert wheel_policy.platform_tag(tmp_path / "plain.so", "riscv64") is None


@pytest.mark.skipif(subprocess.run([PYTHON, "-m", "mypy", "--version"], capture_output=True).returncode != 0,
                    reason="mypy (Debian: python3-mypy) checks the types")
def test_the_installed_types_serve_a_strict_project(dist, tmp_path):
    _, wheel = dist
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
