#!/usr/bin/env bash
# Runs both programs under valgrind's memcheck: a normal conversion, each
# refusal path of the conversion, unpacking a sound and a cut stream, and
# piped input and output.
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
check 10 "$qmx2bmp" -y cut.qmx out_
check 10 "$qmx2bmp" --info cut.qmx
check 1  "$qmx2bmp"
check 10 "$bmp2qmx" rgb_ rgb_0.BMP 0 1
check 0  "$qmx2bmp" rgb.qmx -
check 0  "$qmx2bmp" --y4m rgb.qmx out.y4m

# Piped input: BMP files back to back, a Y4M stream, and a cut one.
stdin_check() {
  local expected=$1 input=$2; shift 2
  check "$expected" "$@" < "$input"
}
cat rgb_0.BMP rgb_1.BMP > pair.bmps
head -c 300000 pair.bmps > cut.bmps
stdin_check 0  pair.bmps "$bmp2qmx" --stdin piped.qmx
stdin_check 10 cut.bmps  "$bmp2qmx" --stdin piped.qmx
stdin_check 0  out.y4m   "$bmp2qmx" -O --stdin y4m.qmx
head -c 100000 out.y4m > cut.y4m
stdin_check 10 cut.y4m   "$bmp2qmx" --stdin y4m.qmx
stdin_check 10 /dev/null "$bmp2qmx" --stdin y4m.qmx

echo "$failures failed"
[ "$failures" -eq 0 ]
