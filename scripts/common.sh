# Shared by the scripts in this folder; sourced, not run.

# Says what failed, with the status, whenever a command stops a script, in
# its functions too.
set -E
trap 'echo "${0##*/}: \"$BASH_COMMAND\" failed with status $?" >&2' ERR

# Runs a command as root: directly when root, else through sudo.
as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "${0##*/}: this step needs root or sudo: $*" >&2
    return 1
  fi
}

is_installed() { # is_installed PACKAGE
  dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

# Installs the Debian packages named that are not installed yet, with apt's
# own output on screen. With --no-recommends, only what they depend on.
install_missing() {
  local package missing=() options=()
  if [[ ${1:-} == --no-recommends ]]; then
    options+=(--no-install-recommends)
    shift
  fi
  for package in "$@"; do
    is_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${options[@]}" "${missing[@]}"
}

# Lets dpkg install packages of the architectures named (for their
# libraries); install_missing then updates the package lists.
add_architectures() {
  local architecture
  for architecture in "$@"; do
    if [[ $architecture != "$(dpkg --print-architecture)" ]] &&
      ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
      as_root dpkg --add-architecture "$architecture"
    fi
  done
}

# A Debian package's Installed-Size as dpkg-gencontrol counts it, from the
# files themselves and not from what a file system allots them: each file's
# and link's size in KiB rounded up, and 1 for each folder (the root
# included), DEBIAN/ left out.
installed_size() { # installed_size PACKAGE_ROOT
  find "$1" -path "$1/DEBIAN" -prune -o -printf '%y %s\n' |
    awk '$1 == "d" { total += 1; next } { total += int(($2 + 1023) / 1024) } END { print total }'
}
