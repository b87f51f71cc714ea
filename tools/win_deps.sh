#!/usr/bin/env bash
# Cross-builds the Windows build's third-party libraries (nghttp2, zlib, uriparser) statically with
# mingw-w64 from the source tarballs in tools/third_party (or $MORVEL_THIRD_PARTY), after
# checking them against its SHA256SUMS. The result is a prefix (include/, lib/) in a cache outside
# the checkout, $MORVEL_WIN_DEPS_CACHE or ~/.cache/morvel-win-deps, keyed by the checksums: it is
# rebuilt only when a checksum changes. Prints the prefix on its last line.
#   bash tools/win_deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
third_party=${MORVEL_THIRD_PARTY:-$root/tools/third_party}
[ -f "$third_party/SHA256SUMS" ] || {
  echo "no third-party sources at $third_party (set MORVEL_THIRD_PARTY to their folder)" >&2
  exit 1
}
jobs=$(nproc)

(cd "$third_party" && sha256sum --quiet -c SHA256SUMS) >&2 || {
  echo "the third-party tarballs in $third_party do not match SHA256SUMS" >&2
  exit 1
}
# From the contents alone (sha256sum's own lines name the files), so that every checkout shares it.
key=$(cat "$third_party/SHA256SUMS" "$root/cmake/mingw-w64.cmake" "$root/tools/win_deps.sh" | sha256sum | cut -c1-16)
cache=${MORVEL_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvel-win-deps}
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Checkouts share the cache: one build of a key at a time, and a second caller takes its result.
mkdir -p "$cache"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "== cross-building nghttp2, zlib and uriparser into $prefix" >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"
toolchain="$root/cmake/mingw-w64.cmake"
# unpack <tarball> <folder>: the tarball's single top folder becomes <folder>.
unpack() {
  mkdir -p "$work/$2"
  tar -xf "$third_party/$1" -C "$work/$2" --strip-components=1
}
# build <folder> <cmake arguments...>: configures, builds and installs into the prefix.
build() {
  local name=$1; shift
  cmake -S "$work/$name" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name-build" -j"$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 || {
      cat "$work/$name.log" >&2
      exit 1
    }
}

unpack zlib_1.2.13.dfsg.orig.tar.bz2 zlib
# The Debian tarball has no win32/ folder, which zlib's DLL target needs for its resources: only the
# static library is built, and installed by hand (zconf.h is the one its configure step made).
cmake -S "$work/zlib" -B "$work/zlib-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release >"$work/zlib.log" 2>&1 &&
  cmake --build "$work/zlib-build" --target zlibstatic -j"$jobs" >>"$work/zlib.log" 2>&1 || {
    cat "$work/zlib.log" >&2
    exit 1
  }
mkdir -p "$prefix/include" "$prefix/lib"
cp "$work/zlib/zlib.h" "$work/zlib-build/zconf.h" "$prefix/include/"
cp "$work/zlib-build/libzlibstatic.a" "$prefix/lib/libz.a"

unpack nghttp2_1.52.0.orig.tar.gz nghttp2
build nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DENABLE_FAILMALLOC=OFF

unpack uriparser-0.9.7.tar.gz uriparser
build uriparser -DURIPARSER_BUILD_TESTS=OFF -DURIPARSER_BUILD_DOCS=OFF -DURIPARSER_BUILD_TOOLS=OFF \
  -DBUILD_SHARED_LIBS=OFF -DURIPARSER_BUILD_WCHAR_T=ON

for lib in libz.a libnghttp2.a liburiparser.a; do
  [ -f "$prefix/lib/$lib" ] || { echo "the cross build made no $lib" >&2; ls -R "$prefix" >&2; exit 1; }
done
touch "$prefix/.complete"
echo "$prefix"
