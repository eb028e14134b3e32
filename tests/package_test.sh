#!/usr/bin/env bash
# The Debian package: cpack -G DEB makes it, dpkg-deb -x unpacks it into a
# temporary root, and the command and the library run from there.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION PNG(ON|OFF) JPEG(ON|OFF)
set -u
build=$1
src=$(cd "$2" && pwd)
version=$3
png=$4
jpeg=${5:-OFF}
skip() {
  echo "SKIPPED: $*"
  exit 77
}
for tool in cpack dpkg-deb dpkg-shlibdeps cc; do
  command -v "$tool" >/dev/null || skip "no $tool: apt-get install dpkg-dev"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"

if ! (cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1); then
  cat "$tmp/cpack.log" >&2
  echo "FAILED: cpack -G DEB" >&2
  exit 1
fi
deb=$tmp/out/vantorell_${version}_$(dpkg --print-architecture).deb
check "the package is named by its version and architecture" test -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = vantorell
check "package version" test "$(field Version)" = "$version"
# Depends, one name a line without versions.
depends=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort)
# The command and the libraries link the C and C++ runtimes; the full API and
# the command read PNG through libspng and JPEG through libjpeg-turbo when the
# build has them. Nothing else, and no -dev package.
want=$(printf '%s\n' libc6 libgcc-s1 libstdc++6 |
  { cat; [ "$png" = ON ] && echo libspng0; [ "$jpeg" = ON ] && echo libturbojpeg0; } | sort)
check "Depends: $(echo "$want" | tr '\n' ' ')" test "$depends" = "$want"
check "Depends carry versions" grep -q 'libc6 (>= ' <<<"$(field Depends)"
check "the Description names the formats" grep -Eq 'BMP, +PNG and JPEG' <<<"$(field Description | tr '\n' ' ')"
check "the Maintainer is the project's, with no made-up address" \
  test "$(field Maintainer)" = "The Vantorell project"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
files=(usr/bin/vantorell usr/share/man/man1/vantorell.1 usr/lib/pkgconfig/vantorell.pc)
for header in "$src"/include/vantorell/*.h; do files+=("usr/include/vantorell/${header##*/}"); done
for file in "${files[@]}"; do
  check "the package has /$file" test -e "$root/$file"
done
# Every shared library the build makes (libvantorell, libvantorell-api), with its SONAME link.
for lib in "$build"/lib/lib*.so."$version"; do
  name=$(basename "$lib")
  check "the package has $name" test -f "$root/usr/lib/$name" -a -L "$root/usr/lib/${name%."$version"}.${version%%.*}"
done
# libvantorell keeps its BMP-only route: no image library behind it.
needed=$(readelf -d "$root/usr/lib/libvantorell.so.$version" | grep NEEDED)
check "libvantorell links no image library" test -z "$(grep -E 'spng|jpeg|png' <<<"$needed")"
v=$root/usr/bin/vantorell
check "the unpacked command runs" test "$("$v" --version)" = "vantorell $version"
"$v" keygen "$tmp/key" >/dev/null
check "encrypt" "$v" -k "$tmp/key" encrypt "$src/examples/sample.bmp" "$tmp/enc.bmp"
check "decrypt" "$v" -k "$tmp/key" decrypt "$tmp/enc.bmp" "$tmp/dec.bmp"
check "round trip" cmp -s "$src/examples/sample.bmp" "$tmp/dec.bmp"
check "the ciphertext differs" test -n "$(cmp "$tmp/enc.bmp" "$src/examples/sample.bmp")"
# A C host against the unpacked library and header.
mkdir "$tmp/host"
check "a host builds against the package" cc -std=c11 -o "$tmp/host/host" \
  "$src/tests/consumer/host.c" -I"$root/usr/include" -L"$root/usr/lib" -lvantorell \
  -Wl,-rpath,"$root/usr/lib"
check "the host runs with the package's library" "$tmp/host/host" "$tmp/key" "$tmp/host"
finish
