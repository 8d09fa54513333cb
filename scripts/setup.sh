#!/usr/bin/env bash
# Installs what tarvo's build and tests need on Debian 12. Safe to run again;
# quiet when everything is already there.
#   bash scripts/setup.sh               the build and test set
#   bash scripts/setup.sh --sanitizers  that, plus clang for the sanitizer and
#                                       fuzzing builds
#   bash scripts/setup.sh --dist        that, plus the arm64 cross build and
#                                       qemu for scripts/dist.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libssl-dev libutf8proc-dev
  googletest libgtest-dev
  nodejs npm
  nginx-light openssl
  chromium fonts-noto-cjk  # the home page's browser test and legible screenshots
)
for arg in "$@"; do
  case $arg in
    # clang 19: the oldest Debian 12 clang whose concepts support lets
    # libstdc++ 12 offer std::expected. llvm brings llvm-symbolizer for
    # readable sanitizer reports.
    --sanitizers) packages+=(clang-19 libclang-rt-19-dev llvm) ;;
    # The arm64 libraries come from Debian's multiarch packages.
    --dist) packages+=(g++-aarch64-linux-gnu qemu-user
                       libboost-url1.81-dev:arm64 libssl-dev:arm64 libutf8proc-dev:arm64) ;;
    *) echo "setup: unknown argument $arg (known: --sanitizers, --dist)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from outside Debian's archive (a newer build with npm bundled).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# End-to-end peers: a real MCP client and WebSocket peer, pinned by package-lock.json.
if [ -f tests/e2e/package.json ]; then
  if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules ]; then
    echo "setup: installing end-to-end test peers"
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
