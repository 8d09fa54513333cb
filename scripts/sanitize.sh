#!/usr/bin/env bash
# Builds with clang and sanitizers and runs the tests under them:
#   bash scripts/sanitize.sh [address|thread|all]   (default: all)
# address: ASan + UBSan in build-asan/, the whole CTest suite (end-to-end too).
# thread:  TSan in build-tsan/, the unit tests of the concurrent modules
#          (base, net, runner, agent, relay).
# Any report fails the run: UBSan and TSan stop at the first one.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case $mode in
  address | thread | all) ;;
  *) echo "sanitize: unknown mode $mode (known: address thread all)" >&2; exit 2 ;;
esac

bash scripts/setup.sh --sanitizers
# Reports name files and lines only with a symbolizer the runtime can find.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH TSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
supp=$PWD/tests/sanitizers
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp

configure() {  # build dir, sanitizers
  CXX=clang++-19 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_SANITIZE="$2" >/dev/null
}

status=0
if [[ $mode == address || $mode == all ]]; then
  configure build-asan address,undefined
  ninja -C build-asan -j2
  echo "sanitize: ASan + UBSan, whole suite"
  (cd build-asan && ctest -j2 --output-on-failure </dev/null) || status=1
fi
if [[ $mode == thread || $mode == all ]]; then
  configure build-tsan thread
  ninja -C build-tsan -j2 tarvo base_tests net_tests runner_tests agent_tests relay_tests
  echo "sanitize: TSan, concurrent modules"
  (cd build-tsan && ctest -j2 --output-on-failure -L '^(base|net|runner|agent|relay)$' </dev/null) ||
    status=1
fi
exit $status
