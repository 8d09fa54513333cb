#!/usr/bin/env bash
# Release executables for the relay's download folder (tarvo relay --assets):
#   bash scripts/dist.sh [OUTDIR]     (default dist/)
# Builds tarvo_linux_amd64 natively and tarvo_linux_arm64 with Debian's cross
# compiler (cmake/aarch64-linux-gnu.cmake), Release and stripped, then writes
# OUTDIR/SHA256SUMS over every download name present in OUTDIR, so macOS and
# Windows executables built elsewhere and copied in beforehand are listed too.
#
# Everything but glibc is linked in (libstdc++, libgcc, Boost.URL, OpenSSL,
# utf8proc): glibc stays shared so that host and user lookups go through the
# machine's own NSS set-up. The executables need glibc 2.36 or newer.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}
bash scripts/setup.sh --dist
mkdir -p "$out"

# build NAME BUILD_DIR CXX [CMAKE ARGS...]
build() {
  local name=$1 dir=$2 cxx=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF \
    -DBoost_USE_STATIC_LIBS=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUTF8PROC_LIB="$("$cxx" -print-file-name=libutf8proc.a)" \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc -s" \
    "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target tarvo
  cp "$dir/tarvo" "$out/$name"
  # Refuse an executable that would need a library the target may lack.
  local needed
  needed=$(readelf -d "$out/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | ld-linux-*.so.*) ;;
      *) echo "dist: $name needs $lib, which is not part of glibc" >&2; exit 1 ;;
    esac
  done
}

build tarvo_linux_amd64 build-dist/amd64 "${CXX:-c++}"
build tarvo_linux_arm64 build-dist/arm64 aarch64-linux-gnu-g++ \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

# Both must start, the arm64 one under emulation.
want=$("$out/tarvo_linux_amd64" version)
got=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/tarvo_linux_arm64" version)
if [ "$got" != "$want" ]; then
  echo "dist: tarvo_linux_arm64 version printed '$got', expected '$want'" >&2
  exit 1
fi

(
  cd "$out"
  names=()
  for n in tarvo_{linux,darwin}_{amd64,arm64} tarvo_windows_{amd64,arm64}.exe; do
    [ -f "$n" ] && names+=("$n")
  done
  # GNU sha256sum: lower-case digits, two blanks, the name (no '*' marker).
  sha256sum "${names[@]}" >SHA256SUMS
)
echo "dist: $want in $out/"
ls -l "$out"
