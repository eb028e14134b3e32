#!/usr/bin/env bash
# install.sh target|venv DIR SOURCE_DIR: installs the package as the README
# says, with Debian's python3 and nothing from an index. `venv` then imports it
# from the venv and round-trips a frame there.
set -euo pipefail
mode=$1 dir=$2 source=$3
python=/usr/bin/python3
rm -rf "$dir"
case $mode in
target)
  "$python" -m pip install -q --no-build-isolation --no-index --no-deps --target "$dir" "$source/bindings/python"
  ;;
venv)
  "$python" -m venv --system-site-packages "$dir"
  "$dir/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps "$source/bindings/python"
  cd "$dir" # not the source tree, whose vantorell/ has no compiled module
  "$dir/bin/python" - <<'PY'
import sys
import numpy as np
import vantorell
assert vantorell.__file__.startswith(sys.prefix), vantorell.__file__
key = vantorell.Key.generate()
frame = np.random.default_rng(5).integers(0, 256, (480, 640, 3), dtype=np.uint8)
cipher = vantorell.encrypt(frame, key)
assert not np.array_equal(cipher, frame)
assert np.array_equal(vantorell.decrypt(cipher, key), frame)
print("venv:", vantorell.__version__, vantorell.__file__)
PY
  ;;
*)
  echo "usage: install.sh target|venv DIR SOURCE_DIR" >&2
  exit 2
  ;;
esac
