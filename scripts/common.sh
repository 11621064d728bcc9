# Shared by the scripts: install missing Debian packages and build the project.
# Source it; it defines functions only.

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs every package of scripts/packages.txt that is missing. As root it runs
# apt-get; otherwise it prints the command to run and fails.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done <"$root_dir/scripts/packages.txt"
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build_project DIR [cmake args...] [--target T...]: configures DIR with Ninja (reusing what
# is there) and builds the targets, everything by default.
build_project() {
  local dir=$1
  shift
  local args=() targets=()
  while [[ $# -gt 0 && $1 != --target ]]; do args+=("$1"); shift; done
  [[ $# -gt 0 ]] && { shift; targets=(--target "$@"); }
  cmake -S "$root_dir" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" "${targets[@]}" -- -j"$(nproc)"
}
