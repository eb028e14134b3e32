#!/bin/sh
# Builds the C# wrapper and its tests with Mono's mcs, installs the build into
# a fresh prefix, and runs the tests under mono against the installed libraries.
# Usage: run.sh SOURCE_DIR BUILD_DIR OUTPUT_DIR VERSION [exports|api]...
set -eu
source_dir=$1 build_dir=$2 out=$3 version=$4
shift 4

# Configure installs Mono; without it (no root, no apt-get) say so and skip.
for tool in mcs mono; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: the C# tests need $tool (apt-get install mono-mcs mono-runtime)"
    exit 77
  fi
done

here=$source_dir/bindings/csharp
mkdir -p "$out"
mcs -nologo -debug -warn:4 -warnaserror -target:library -out:"$out/Vantorell.Net.dll" \
  "$here/Vantorell.cs"
cp "$here/Vantorell.Net.dll.config" "$out/"
mcs -nologo -debug -warn:4 -warnaserror -r:"$out/Vantorell.Net.dll" -out:"$out/VantorellTests.exe" \
  "$here/tests/VantorellTests.cs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
library=$(find "$work/prefix" -name libvantorell-api.so.1)
umask 077 # the key files that the tests write must be private
LD_LIBRARY_PATH=$(dirname "$library") \
  mono --debug "$out/VantorellTests.exe" "$source_dir/tests/fixtures" "$work" "$version" "$@"
