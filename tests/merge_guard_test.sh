#!/usr/bin/env bash
# The merge guard over a repository made here: two branches each add a test
# and are merged keeping one side's file, keeping both, or with the drop
# allowed; a shallow clone of it fails.
set -uo pipefail
guard=$(cd "$(dirname "$0")" && pwd)/merge_guard.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

check() { # name, expected status, expected output, command...
  local name=$1 want_rc=$2 want_out=$3 out rc
  shift 3
  out=$("$@" 2>"$dir/err")
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    printf 'FAIL %s: status %s (want %s)\n--- got\n%s\n--- want\n%s\n--- stderr\n%s\n' \
      "$name" "$rc" "$want_rc" "$out" "$want_out" "$(cat "$dir/err")"
    failures=$((failures + 1))
  else
    printf 'ok %s\n' "$name"
  fi
}

repo=$dir/repo
mkdir -p "$repo/tests"
cd "$repo" || exit 1
g() { git -c user.name=t -c user.email=t@example.invalid "$@" >/dev/null; }
g init -q -b main
printf 'TEST(Base, Kept) {}\n' >a_test.cpp
: >tests/merge_guard_allow
g add -A && g commit -q -m base
base=$(git rev-parse HEAD)

# A side branch and main each add one case to the same file.
g checkout -q -b side
printf 'TEST(Base, Kept) {}\nTEST_F(Side,\n       Added) {}\n' >a_test.cpp
g commit -qam side
g checkout -q main
printf 'TEST(Base, Kept) {}\nTEST_P(Main, Added) {}\n' >a_test.cpp
g commit -qam main

merge() { # branch, how: ours|both
  g checkout -q -B "m-$2" main
  g merge -q --no-ff -s ours -m "merge $1" "$1"
  if [ "$2" = both ]; then
    printf 'TEST(Base, Kept) {}\nTEST_P(Main, Added) {}\nTEST_F(Side, Added) {}\n' >a_test.cpp
    g commit -q --amend -am "merge $1"
  fi
  git rev-parse HEAD
}

dropped=$(merge side ours)
side=$(git rev-parse side)
check "one side's file kept" 1 "$(git rev-parse --short "$dropped") $(git rev-parse --short "$side") Side.Added" \
  bash "$guard" "$base..$dropped"

kept=$(merge side both)
check "both sides kept" 0 "" bash "$guard" "$base..$kept"

# A later commit that brings the case back clears the old merge.
g checkout -q "m-ours"
printf 'TEST(Base, Kept) {}\nTEST_P(Main, Added) {}\nTEST_F(Side, Added) {}\n' >a_test.cpp
g commit -qam restore
check "restored at the tip" 0 "" bash "$guard" "$base..HEAD"

printf '%s Side.Added taken out on purpose\n' "$(git rev-parse --short "$dropped")" >tests/merge_guard_allow
check "the drop allowed" 0 "" bash "$guard" "$base..$dropped"
: >tests/merge_guard_allow

# The default range starts at the recorded base.
printf '%s\n' "$base" >tests/merge_guard_base
g checkout -q "$dropped"
check "default range" 1 "$(git rev-parse --short "$dropped") $(git rev-parse --short "$side") Side.Added" \
  bash "$guard"

git clone -q --depth 1 --no-local --branch m-ours "$repo" "$dir/shallow" 2>/dev/null
cd "$dir/shallow" || exit 1
check "shallow clone" 1 "" bash "$guard" "HEAD~0..HEAD"
if ! grep -q 'shallow' "$dir/err"; then
  printf 'FAIL shallow clone: no message naming the shallow history: %s\n' "$(cat "$dir/err")"
  failures=$((failures + 1))
fi

((failures == 0))
