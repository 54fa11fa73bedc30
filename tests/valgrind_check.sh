#!/usr/bin/env bash
# Runs both programs under valgrind's memcheck: a normal conversion, each
# refusal path of the conversion, and unpacking a sound and a cut stream.
# Any memory error or leak fails; so does an unexpected exit status.
set -uo pipefail
bmp2qmx=$1 qmx2bmp=$2 make_samples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make_samples" . --frames 2 >/dev/null

# Fixtures for the refusal paths, cut or patched from a sample frame.
head -c 20 rgb_0.BMP > head_0.BMP                 # header cut short
head -c 1000 rgb_0.BMP > cut_0.BMP                # pixel rows cut short
cp rgb_0.BMP wide_0.BMP                           # 321 x 100: too large
printf '\x41\x01\x00\x00\x64\x00\x00\x00' | dd of=wide_0.BMP bs=1 seek=18 conv=notrunc status=none
cp rgb_0.BMP size_0.BMP; cp rgb_1.BMP size_1.BMP  # second frame 160 wide
printf '\xa0\x00' | dd of=size_1.BMP bs=1 seek=18 conv=notrunc status=none
cp rgb_0.BMP bits_0.BMP                           # 16 bits per pixel
printf '\x10\x00' | dd of=bits_0.BMP bs=1 seek=28 conv=notrunc status=none

failures=0
check() {
  local expected=$1; shift
  valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect "$@" >/dev/null 2>"$work/valgrind.log"
  local status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL (status $status, expected $expected): $*"
    cat "$work/valgrind.log"
    failures=$((failures + 1))
  else
    echo "ok   (status $status): ${*##*/}"
  fi
}

check 0  "$bmp2qmx" rgb_ rgb.qmx 0 1
check 0  "$bmp2qmx" -t0 pal_ pal.qmx 0 1
check 1  "$bmp2qmx"
check 10 "$bmp2qmx" -x rgb_ o.qmx 0 1
check 10 "$bmp2qmx" rgb_ o.qmx 0
check 10 "$bmp2qmx" none_ o.qmx 0 1
check 10 "$bmp2qmx" head_ o.qmx 0 0
check 10 "$bmp2qmx" cut_ o.qmx 0 0
check 10 "$bmp2qmx" bits_ o.qmx 0 0
check 10 "$bmp2qmx" wide_ o.qmx 0 0
check 10 "$bmp2qmx" size_ o.qmx 0 1
check 10 "$bmp2qmx" rgb_ missing/dir/o.qmx 0 1
check 10 "$bmp2qmx" rgb_ /dev/full 0 1
check 0  "$qmx2bmp" rgb.qmx out_
check 0  "$qmx2bmp" --info pal.qmx
head -c 5000 rgb.qmx > cut.qmx
check 10 "$qmx2bmp" cut.qmx out_
check 10 "$qmx2bmp" --info cut.qmx
check 1  "$qmx2bmp"

echo "$failures failed"
[ "$failures" -eq 0 ]
