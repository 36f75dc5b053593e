#!/usr/bin/env bash
# Installs what Lumarel needs on Debian 12 (apt-get, npm) and builds it.
# Usage: scripts/setup.sh release|test   (test: sanitizers on, build/test; release: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian packages: install only what is missing, and say what.
missing=()
while read -r pkg; do
  case "$pkg" in ''|'#'*) continue ;; esac
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done < scripts/apt-packages.txt
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=900 update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y "${missing[@]}"
else
  echo "setup: Debian packages: all present"
fi

# Node.js 20 or newer: the browser tests' playwright-core needs it. Where the machine's own is
# older (Debian 12's package is 18), a pinned Node.js 20 comes from the npm registry into
# scripts/node20 and goes first on PATH, so that the build records it for the tests.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 20 ]; then
  if [ "$(uname -m)" != x86_64 ]; then
    echo "setup: Node.js 20 or newer is needed (found $(node --version 2>/dev/null || echo none)); install it and run again" >&2
    exit 1
  fi
  if [ ! -x scripts/node20/node_modules/.bin/node ]; then
    echo "setup: Node.js $(node --version) is older than 20; installing Node.js 20 from the npm registry into scripts/node20"
    npm ci --prefix scripts/node20 --no-audit --no-fund
  fi
  export PATH="$PWD/scripts/node20/node_modules/.bin:$PATH"
fi

# npm packages, pinned by package-lock.json.
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.lumarel-lock; then
  echo "setup: installing npm packages: $(node -e 'const p=require("./package.json");console.log(Object.entries({...p.dependencies,...p.devDependencies}).map(([k,v])=>k+"@"+v).join(" "))')"
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.lumarel-lock
else
  echo "setup: npm packages: all present"
fi

# Build.
jobs="$(nproc)"
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=Release -DLUMAREL_SANITIZE=OFF) ;;
  test)    dir=build/test;    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAREL_SANITIZE=ON) ;;
  *) echo "setup: unknown build kind '$kind' (release or test)" >&2; exit 2 ;;
esac
echo "setup: building in $dir"
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
