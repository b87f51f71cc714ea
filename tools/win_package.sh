#!/usr/bin/env bash
# The R package's Windows build, as far as a machine without Windows R allows: compiles every
# source of it (configure.win's list, through src/Makevars.win) with mingw-w64 against the static
# nghttp2, zlib and uriparser of tools/win_deps.sh and this R's headers, then links morvel.dll
# against those libraries, the system libraries Makevars.win names and an import library for
# R.dll made from the R API functions the objects call. The link refuses any unresolved symbol,
# so a success proves that every symbol of the package resolves; the DLL must export
# R_init_morvel. Nothing is run: that needs Windows R.
#   bash tools/win_package.sh [<build folder>]     (default build/win; the work goes to .../package)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=${1:-build/win}
pkg="$dir/package"
cxx=x86_64-w64-mingw32-g++-posix
nm=x86_64-w64-mingw32-nm

deps=$(bash tools/win_deps.sh | tail -n 1)
[ -f "$deps/.complete" ] || { echo "tools/win_deps.sh gave no complete prefix: $deps" >&2; exit 1; }
r_include=$(R RHOME)/include
[ -f "$r_include/Rinternals.h" ] || r_include=/usr/share/R/include

echo "== R package for Windows: compile into $pkg"
rm -rf "$pkg"
mkdir -p "$pkg/tools"
cp -r src configure.win "$pkg/"
cp tools/sources.sh "$pkg/tools/"
# The dependencies' own headers, so that the compile matches the link. This R's headers stand in
# for Windows R's (their Rconfig.h is Linux's); they declare the same API.
win_cppflags="-isystem $deps/include -isystem $r_include"
(cd "$pkg" && MORVEL_WIN_CXX=$cxx MORVEL_WIN_CPPFLAGS="$win_cppflags" sh configure.win) \
  >"$pkg.log" 2>&1 || { cat "$pkg.log"; exit 1; }
grep '^configure.win' "$pkg.log" || true
cat >"$pkg/src/build.mk" <<'MK'
include Makevars.win
%.o: %.cpp
	$(CXX) -std=gnu++17 -Wall -Wextra -Werror $(CPPFLAGS) $(PKG_CPPFLAGS) -c $< -o $@
all: $(OBJECTS)
# As R links a package DLL, with the libraries of Makevars.win; everything but the system DLLs
# and R.dll goes in statically (the C++ runtime and the threads library too), as Rtools'
# toolchain does, so that the DLL needs nothing else at load time.
morvel.dll: $(OBJECTS) morvel.def libR.dll.a
	$(CXX) -shared -static -o $@ morvel.def $(OBJECTS) $(LINK_DIRS) $(PKG_LIBS) libR.dll.a \
	  -Wl,--no-undefined
MK
make -C "$pkg/src" -f build.mk -j"$jobs" CXX="$cxx" CPPFLAGS="$win_cppflags" all \
  >>"$pkg.log" 2>&1 || { cat "$pkg.log"; exit 1; }
objects=$(find "$pkg/src" -name '*.o')
echo "compiled $(echo "$objects" | wc -l) objects"

# The optional libraries (brotli, zstd, libpsl) have no mingw build here, so the package is linked
# without them; the files that use them are still compiled for Windows with them, against
# Debian's headers where those are installed.
optional="$pkg/optional"
mkdir -p "$optional/include"
for entry in brotli:http/brotli_decoder:/usr/include/brotli:-DMV_HAVE_BROTLI \
  zstd:http/zstd_decoder:/usr/include/zstd.h:-DMV_HAVE_ZSTD \
  libpsl:http/public_suffix:/usr/include/libpsl.h:"-DMV_HAVE_PSL -DPSL_STATIC"; do
  IFS=: read -r name source header flags <<<"$entry"
  [ -e "$header" ] || continue
  ln -sf "$header" "$optional/include/"
  [ "$name" = zstd ] && ln -sf /usr/include/zstd_errors.h "$optional/include/"
  # shellcheck disable=SC2086
  $cxx -std=gnu++17 -Wall -Wextra -Werror -I"$pkg/src" -isystem "$optional/include" $win_cppflags \
    -D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -DNOMINMAX $flags \
    -c "src/$source.cpp" -o "$optional/$name.o" >>"$pkg.log" 2>&1 || { cat "$pkg.log"; exit 1; }
  echo "compiled src/$source.cpp with $name (not linked: no mingw build of $name here)"
done

echo "== R package for Windows: link $pkg/src/morvel.dll"
# The symbols the objects need that neither they, the static dependencies nor the system and
# runtime libraries of the link define are R's. Each must be a name R's headers declare.
defined="$pkg/defined.txt"
{
  $nm -g --defined-only $objects
  $nm -g --defined-only "$deps"/lib/lib{nghttp2,uriparser,z}.a
  for lib in msvcrt mingwex mingw32 moldname kernel32 user32 advapi32 ws2_32 secur32 crypt32 \
    winpthread stdc++ gcc gcc_eh; do
    file=$($cxx -print-file-name="lib$lib.a")
    [ -f "$file" ] && $nm -g --defined-only "$file"
  done
} 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$defined"
$nm -g --undefined-only $objects | awk 'NF == 2 { print $2 }' | sort -u >"$pkg/needed.txt"
comm -23 "$pkg/needed.txt" "$defined" >"$pkg/from_r.txt"
# R's names: the identifiers of R's headers as the binding includes them, preprocessed (some
# declarations, the ALTREP method setters among them, are made by macros), from the lines that
# come from R's own headers only.
grep -rhoE '^#include <(R|Rinternals|Rversion|R_ext/[A-Za-z]+)\.h>' src | sort -u |
  $cxx -E -x c++ $win_cppflags -D_WIN32_WINNT=0x0601 -DR_NO_REMAP - 2>>"$pkg.log" |
  awk -v r="$r_include" '/^# [0-9]+ "/ { from_r = index($3, "\"" r "/") == 1; next } from_r' |
  grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\b' | sort -u >"$pkg/r_names.txt"
not_r=$(sed 's/^__imp_//' "$pkg/from_r.txt" | sort -u | comm -23 - "$pkg/r_names.txt")
if [ -n "$not_r" ]; then
  printf 'the Windows package objects need these, which nothing defines and R does not declare:\n%s\n' \
    "$(echo "$not_r" | x86_64-w64-mingw32-c++filt)"
  exit 1
fi
# A name reached only through __imp_ is a variable R exports (declared dllimport, as R's
# variables are on Windows); the others are functions.
{
  echo "LIBRARY R.dll"
  echo "EXPORTS"
  sed 's/^__imp_//' "$pkg/from_r.txt" | sort -u | while read -r name; do
    if grep -qx "$name" "$pkg/from_r.txt"; then echo "  $name"; else echo "  $name DATA"; fi
  done
} >"$pkg/src/R.def"
x86_64-w64-mingw32-dlltool -d "$pkg/src/R.def" -l "$pkg/src/libR.dll.a" -D R.dll
printf 'EXPORTS\n  R_init_morvel\n' >"$pkg/src/morvel.def"
make -C "$pkg/src" -f build.mk CXX="$cxx" CPPFLAGS="$win_cppflags" LINK_DIRS="-L$deps/lib" \
  morvel.dll >>"$pkg.log" 2>&1 || { cat "$pkg.log"; exit 1; }

dll="$pkg/src/morvel.dll"
x86_64-w64-mingw32-objdump -p "$dll" >"$pkg/dll.txt"
grep -q '\bR_init_morvel$' "$pkg/dll.txt" || { echo "morvel.dll does not export R_init_morvel" >&2; exit 1; }
imports=$(sed -n 's/^\tDLL Name: //p' "$pkg/dll.txt" | sort -u | tr '\n' ' ')

# For a load under wine (tools/win.sh runs it): an R.dll of stubs with the same exports, and a
# program that loads morvel.dll beside it and finds R_init_morvel, without calling it. That
# proves the load-time imports and the DLL's own initialisation; R itself is never involved.
load="$pkg/load"
mkdir -p "$load"
sed -n 's/^  \([A-Za-z_][A-Za-z0-9_]*\)\( DATA\)\{0,1\}$/\1\2/p' "$pkg/src/R.def" |
  awk '$2 == "DATA" { print "void* " $1 "[16];"; next } { print "void " $1 "(void) {}" }' \
  >"$load/r_stubs.c"
x86_64-w64-mingw32-gcc -shared -o "$load/R.dll" "$load/r_stubs.c" "$pkg/src/R.def"
cat >"$load/load_morvel.c" <<'C'
#include <windows.h>
#include <stdio.h>
int main(void) {
  HMODULE dll = LoadLibraryA("morvel.dll");
  if (dll == NULL) {
    printf("morvel.dll did not load (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  if (GetProcAddress(dll, "R_init_morvel") == NULL) {
    printf("morvel.dll loaded but has no R_init_morvel\n");
    return 1;
  }
  printf("morvel.dll loads and has R_init_morvel\n");
  return 0;
}
C
x86_64-w64-mingw32-gcc -o "$load/load_morvel.exe" "$load/load_morvel.c"
cp "$dll" "$load/"
echo "linked morvel.dll ($(stat -c %s "$dll") bytes): $(grep -c '^  ' "$pkg/src/R.def") R API symbols" \
  "from R.dll; exports R_init_morvel; imports $imports"
