#!/usr/bin/env bash
# Builds and runs tests/consumer the ways build systems consume fiberloop.
#   check.sh WORKDIR            natively: add_subdirectory, find_package, pkg-config
#   check.sh WORKDIR TOOLCHAIN  cross: the library staged with the toolchain file,
#                               the consumer found there with the same toolchain,
#                               run under the toolchain's emulator
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
toolchain=${2:+-DCMAKE_TOOLCHAIN_FILE=$(realpath "$2")}
jobs=${JOBS:-$(nproc)}
rm -rf "${work:?}"/*

say() { echo "== consumer: $*"; }
configure() { cmake -Wno-dev --log-level=WARNING ${toolchain:+"$toolchain"} "$@"; }
build_and_run() {
  cmake --build "$1" -j "$jobs" >/dev/null
  ctest --test-dir "$1" --output-on-failure --no-tests=error
}

# A distribution's or a router build's package: the library alone, built
# for /usr but installed into a staging directory: natively with DESTDIR,
# cross with CMAKE_STAGING_PREFIX, which the cross consumer searches too.
say "installing into a staging directory"
stage=$work/stage
if [[ -n $toolchain ]]; then
  found_in=(-DCMAKE_STAGING_PREFIX="$stage/usr")
else
  found_in=(-DCMAKE_PREFIX_PATH="$stage/usr")
fi
configure -S "$root" -B "$work/library" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFIBERLOOP_TESTS=OFF -DFIBERLOOP_EXAMPLES=OFF -DFIBERLOOP_BENCHMARKS=OFF \
  -DFIBERLOOP_WERROR="${WERROR:-OFF}" ${toolchain:+"${found_in[@]}"}
cmake --build "$work/library" -j "$jobs" >/dev/null
if [[ -n $toolchain ]]; then
  cmake --install "$work/library" >/dev/null
else
  DESTDIR=$stage cmake --install "$work/library" >/dev/null
fi
# Only our own folder under include/, and in it only the public trees.
[[ $(ls "$stage/usr/include") == fiberloop ]]
[[ $(ls "$stage/usr/include/fiberloop" | tr '\n' ' ') == "fiber host looper testing " ]]
# Installed: every header outside detail/, the detail/ headers that another
# installed one includes, and former paths that lead to an installed header.
(cd "$stage/usr/include/fiberloop" && for header in $(find . -name '*.h' | sed 's|^\./||'); do
  if [[ $header == */detail/* ]]; then
    grep -rqF "#include \"$header\"" . || { echo "$header is installed but no installed header needs it" >&2; exit 1; }
  elif [[ ! -f $root/$header ]]; then
    target=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$header")
    [[ -n $target && -f $target ]] || { echo "$header is installed but is no header of ours" >&2; exit 1; }
  fi
done)
(cd "$root" && for header in $(find fiber host looper testing -name '*.h' -not -path '*/detail/*'); do
  [[ -f $stage/usr/include/fiberloop/$header ]] || { echo "public $header is not installed" >&2; exit 1; }
done)
# Users' code includes no detail/ header.
if grep -rnE '#include "[^"]*/detail/' "$root/examples" "$root/tests/consumer"; then
  echo "a user's program includes a detail/ header" >&2
  exit 1
fi
# Each installed header compiles on its own: users include any one first.
if [[ -z $toolchain ]]; then
  (cd "$stage/usr/include/fiberloop" && for header in $(find . -name '*.h' | sed 's|^\./||'); do
    echo "#include \"$header\"" | g++ -std=c++17 -fsyntax-only -I. -x c++ - ||
      { echo "$header does not compile on its own" >&2; exit 1; }
  done)
fi

say "find_package"
configure -S "$root/tests/consumer" -B "$work/find_package" "${found_in[@]}"
build_and_run "$work/find_package"
[[ -n $toolchain ]] && exit 0

say "add_subdirectory"
configure -S "$root/tests/consumer" -B "$work/add_subdirectory" -DFIBERLOOP_SOURCE_DIR="$root"
build_and_run "$work/add_subdirectory"
# Embedded, nothing of our tests, examples or benchmarks is configured.
for folder in tests examples bench; do
  [[ ! -e $work/add_subdirectory/fiberloop/$folder ]] || { echo "embedded build configured $folder/" >&2; exit 1; }
done

say "pkg-config"
pc=$(dirname "$(find "$stage" -name fiberloop.pc)")
flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$pc pkg-config --cflags --libs fiberloop)
echo "g++ consumer.cpp $flags"
g++ -o "$work/consumer_pkg_config" "$root/tests/consumer/consumer.cpp" $flags
"$work/consumer_pkg_config" | grep -q "consumer: hello"
"$work/consumer_pkg_config" misuse 2>&1 | grep -q "^fiber/wait\.cpp:[0-9]*: "
flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$pc pkg-config --cflags --libs fiberloop-testing)
echo "g++ virtual_time.cpp $flags"
g++ -o "$work/virtual_time_pkg_config" "$root/tests/consumer/virtual_time.cpp" $flags
"$work/virtual_time_pkg_config" | grep -q "consumer: woke at 60000 ms of virtual time"
say "gdb's fiber commands"
# Installed, and named in the program, so that gdb loads them once trusted.
[[ -f $stage/usr/share/fiberloop/gdb/fiberloop.py ]]
if gdb=$(command -v gdb-multiarch || command -v gdb); then
  "$gdb" -batch -nx -iex "directory $stage" -iex "add-auto-load-safe-path $stage/usr/share/fiberloop/gdb" \
    -ex "help fiber bt" "$work/consumer_pkg_config" 2>&1 | grep -q "the backtrace of a fiber" ||
    { echo "gdb did not load the fiber commands named in the program" >&2; exit 1; }
else
  echo "skipped: no gdb-multiarch or gdb"
fi
say "all ways passed"
