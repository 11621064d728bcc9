# Shared by the scripts: install missing Debian packages and build the project.
# Source it; it defines functions only.

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# package_set [SET...]: the packages of those sets of scripts/packages.txt (all sets without
# one), one a line, each once.
package_set() {
  awk -v want=" $* " '
    /^\[.*\]$/ { set = substr($0, 2, length($0) - 2); next }
    /^#/ || NF == 0 { next }
    (want == "  " || index(want, " " set " ")) && !seen[$1]++ { print $1 }
  ' "$root_dir/scripts/packages.txt"
}

# ensure_packages [SET...]: installs every package of those sets (all without one) that is
# missing, showing apt's progress. As root it runs apt-get; otherwise it prints the command to
# run and fails.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < <(package_set "$@")
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them as root with: apt-get update && apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${#missing[@]} Debian packages (and what they depend on): ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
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

# package_project DIR: makes the Debian package from a built DIR (cpack, DEB generator) and
# prints the path of the .deb.
package_project() {
  local dir
  dir=$(cd "$1" && pwd)
  rm -f "$dir"/conditions-server_*.deb
  (cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log" >&2; return 1; }
  ls "$dir"/conditions-server_*.deb
}

# For the test scripts.
# eventually SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# listening PORT: something accepts TCP connections on that loopback port.
listening() { [[ -n "$(ss -Htln "sport = :$1")" ]]; }
# free_port: a loopback port nothing listens on (a clash with another process taking it at the
# same moment shows up as a start failure, loudly).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    listening "$port" || { echo "$port"; return; }
  done
}

# npm_install DIR: installs DIR's npm packages as its package-lock.json pins them, when missing
# or older than the lock file (npm itself comes with Node.js, or from Debian's npm package).
npm_install() {
  local dir=$1
  if ! command -v npm >/dev/null; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "npm is missing: sudo apt-get install -y npm" >&2
      return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$dir/node_modules"
  fi
}
