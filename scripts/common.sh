# shellcheck shell=bash
# Shared by the scripts: install missing Debian packages, build the project, and the test
# scripts' helpers (free ports, polling, a work folder cleaned at exit, passwords, npm packages).
# Source it; it defines root_dir and functions only.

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

# ci_werror: ON on CI (CI set), where every warning fails the build; OFF elsewhere. For
# -DCONDITIONS_WERROR.
ci_werror() {
  if [[ -n "${CI:-}" ]]; then echo ON; else echo OFF; fi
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
# free_port: a loopback port no socket uses (a clash with another process taking it at the
# same moment shows up as a start failure, loudly). Taken below the kernel's range for the local
# ports of outgoing connections: a port one of them holds cannot be listened on, and the suites
# of a busy machine hold thousands.
free_port() {
  local port low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  ((low > 20000)) || low=60000
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    [[ -n "$(ss -Htan "sport = :$port")" ]] || { echo "$port"; return; }
  done
}

# random_password: a fresh password of 24 letters and digits.
random_password() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }

# use_work NAME LOG...: makes work, a private temporary folder, and pids, the processes the
# script starts. At exit those end (stop_pids); then work is removed, or, after a failure, kept
# and the end of its logs LOG... (globs under work) shown.
use_work() {
  umask 077
  work=$(mktemp -d -t "$1.XXXXXX")
  shift
  work_logs=("$@")
  pids=()
  trap end_work EXIT
}
end_work() {
  local status=$? glob file logs=()
  stop_pids
  if [[ $status -ne 0 ]]; then
    echo "--- logs (kept in $work)" >&2
    for glob in "${work_logs[@]}"; do
      while IFS= read -r file; do logs+=("$file"); done < <(compgen -G "$work/$glob" || true)
    done
    [[ ${#logs[@]} -eq 0 ]] || tail -n 30 "${logs[@]}" >&2 || true
  else
    rm -rf "$work"
  fi
}
# stop_pids: ends every process in pids: a stop signal first (each then ends its own helpers),
# a kill for any still running 10 s later.
stop_pids() {
  local pid deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

# npm_install DIR [OUT [page]]: installs the npm packages DIR/package-lock.json pins into
# OUT/node_modules (OUT is DIR by default), again only when the lock file differs from the one
# installed last; with page, only those that are no devDependencies (the page's own, for
# scripts/demo; a full install serves too). Package install scripts never run, and puppeteer
# fetches no browser (the browser tests drive Debian's chromium). npm comes with Node.js, or
# from Debian's npm package.
npm_install() {
  local dir=$1 out=${2:-$1} only=${3:-}
  if ! command -v npm >/dev/null; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "npm is missing: sudo apt-get install -y npm" >&2
      return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  local lock=$dir/package-lock.json full=$out/node_modules/.installed-from-lock
  local stamp=$full omit=()
  if [[ $only == page ]]; then
    cmp -s "$lock" "$full" && return 0
    stamp=$full-page-only
    omit=(--omit=dev)
  fi
  cmp -s "$lock" "$stamp" && return 0
  [[ $out -ef $dir ]] || cp "$dir/package.json" "$lock" "$out/"
  (cd "$out" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci "${omit[@]}" --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$lock" "$stamp"
}
