#!/usr/bin/env bash
# Installs the build into a fresh prefix, moves the tree elsewhere, and builds
# a C host against it through pkg-config and through find_package.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
build=$1
src=$2
version=$3
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
setup cmake --install "$build" --prefix "$tmp/staged" >/dev/null
# The tree must work wherever it ends up, not only where it was installed.
setup mv "$tmp/staged" "$tmp/prefix"
p=$tmp/prefix
so=$(find "$p" -name "libvantorell.so.$version") || exit 1
setup test -n "$so"
libdir=$(dirname "$so")
check "library and SONAME links" test -L "$libdir/libvantorell.so" -a -L "$libdir/libvantorell.so.1"
check "header" test -f "$p/include/vantorell/vantorell.h"
check "command" test -x "$p/bin/vantorell"
check "command runs from the tree" test "$("$p/bin/vantorell" --version)" = "vantorell $version"
check "man page" test -f "$p/share/man/man1/vantorell.1"
check "pkg-config file" test -f "$libdir/pkgconfig/vantorell.pc"
check "API library and SONAME links" test -L "$libdir/libvantorell-api.so" -a -L "$libdir/libvantorell-api.so.1" \
  -a -f "$libdir/libvantorell-api.so.$version"
check "API header" test -f "$p/include/vantorell/api.h"
check "API pkg-config file" test -f "$libdir/pkgconfig/vantorell-api.pc"

setup "$p/bin/vantorell" keygen "$tmp/key" >/dev/null
setup mkdir -p "$tmp/run1" "$tmp/run2"
export PKG_CONFIG_PATH=$libdir/pkgconfig
check "pkg-config version" test "$(pkg-config --modversion vantorell)" = "$version"
# shellcheck disable=SC2046
check "pkg-config build" cc -std=c11 -o "$tmp/host-pc" "$src/tests/consumer/host.c" \
  $(pkg-config --cflags --libs vantorell) -Wl,-rpath,"$(pkg-config --variable=libdir vantorell)"
check "pkg-config host runs" "$tmp/host-pc" "$tmp/key" "$tmp/run1"
check "find_package configure" cmake -S "$src/tests/consumer" -B "$tmp/consumer" \
  -DCMAKE_PREFIX_PATH="$p" >/dev/null
check "find_package build" cmake --build "$tmp/consumer" >/dev/null
check "find_package host runs" "$tmp/consumer/host" "$tmp/key" "$tmp/run2"
check "find_package API host runs" test "$("$tmp/consumer/api_host")" = "vantorell $version"
# shellcheck disable=SC2046
check "pkg-config API build" cc -std=c11 -o "$tmp/api-host-pc" "$src/tests/consumer/api_host.c" \
  $(pkg-config --cflags --libs vantorell-api) -Wl,-rpath,"$(pkg-config --variable=libdir vantorell-api)"
check "pkg-config API host runs" "$tmp/api-host-pc"
check "find_package(vantorell) configure" cmake -S "$src/tests/consumer" -B "$tmp/consumer-lower" \
  -DCMAKE_PREFIX_PATH="$p" -DVANTORELL_PACKAGE=vantorell >/dev/null
check "find_package(vantorell) build" cmake --build "$tmp/consumer-lower" >/dev/null
check "find_package(vantorell) API host runs" "$tmp/consumer-lower/api_host"
finish
