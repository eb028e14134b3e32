# Sourced by the browser benchmarks, with $root set: stops unless the wasm
# build holds $1 (a file under build-wasm/web), then builds the native frame
# timer and sets $frame to it.
[ -f "$root/build-wasm/web/$1" ] || {
  echo "build first: cmake --workflow --preset wasm" >&2
  exit 1
}
cmake --preset bench >/dev/null
cmake --build --preset bench --target vantorell_cipher_frame >/dev/null
frame=$root/build-bench/bin/vantorell_cipher_frame
