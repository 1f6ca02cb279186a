#!/usr/bin/env bash
# Makes this machine run 32-bit Windows programs under Wine, for the
# windows-x86 tests. Needs root (or sudo). Idempotent: does only what is missing.
#
# Wine's 32-bit loader is itself a 32-bit Linux program, and this kernel runs
# those only through a binfmt_misc handler. The handler starts qemu-i386 from
# Debian trixie (10.x, static, no dependencies): bookworm's 7.2 takes minutes
# to start Wine. That one package is fetched with a private apt configuration
# (the system's sources stay as they are) and unpacked into a cache folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

cache=${XDG_CACHE_HOME:-$HOME/.cache}/tagcase
qemu=$cache/qemu-trixie/usr/bin/qemu-i386
binfmt=/proc/sys/fs/binfmt_misc
handler=tagcase-i386
i386_elf_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_elf_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# 1. Wine's 32-bit half.
if ! is_installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine32:i386
fi

# 2. qemu-i386 from trixie, from the mirror the system's own sources name, and
# the handler that starts it. F opens the interpreter when registered, so the
# handler works in any mount namespace and for every user.
if [[ ! -e $binfmt/register ]]; then
  as_root mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [[ ! -e $binfmt/$handler ]]; then
  if [[ ! -x $qemu ]]; then
    mirror=$(apt-cache policy | awk '$3 == "bookworm/main" { print $2; exit }')
    [[ -n $mirror ]] || { echo "setup-wine32.sh: no bookworm/main source in apt's configuration" >&2; exit 1; }
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$scratch/sources.list"
    apt_options=(-q -o "Dir::Etc::sourcelist=$scratch/sources.list" -o Dir::Etc::sourceparts=-
                 -o "Dir::State::Lists=$scratch/lists" -o "Dir::Cache=$scratch/cache" -o Dir::State::status=/dev/null
                 -o APT::Sandbox::User="$(id -un)")
    apt-get "${apt_options[@]}" update
    (cd "$scratch" && apt-get "${apt_options[@]}" download qemu-user)
    rm -rf "$cache/qemu-trixie"
    mkdir -p "$cache"
    dpkg-deb -x "$scratch"/qemu-user_*.deb "$cache/qemu-trixie"
  fi
  as_root sh -c "printf '%s' ':$handler:M::$i386_elf_magic:$i386_elf_mask:$qemu:F' > $binfmt/register"
fi

# 3. Proof: Wine's 32-bit loader answers.
/usr/lib/wine/wine --version
