#!/usr/bin/env bash
# Fails when a merge lost a test one of its sides added.
#
#   tests/merge_guard.sh [range]
#
# For each merge of the range (default: the merges since the commit named in
# tests/merge_guard_base) it takes the TEST, TEST_F and TEST_P names
# (Suite.Name) of the C++ files at each parent, at their merge base, at the
# merge and at the range's tip, and prints "<merge> <parent> <Suite.Name>" for
# each name a parent added against the base that the merge lacks and the tip
# still lacks. A drop made on purpose is listed in tests/merge_guard_allow as
# "<merge> <Suite.Name> <reason>". Exits 1 when it prints anything.
#
# Most files are the same blob in every commit looked at, so each blob is read
# and scanned once (one cat-file for the whole run) and a commit's names are
# the union of its blobs' names.
set -euo pipefail
# Byte counts of the blobs read below, not characters.
export LC_ALL=C

top=$(git rev-parse --show-toplevel 2>/dev/null) || { printf 'merge_guard: not in a git repository\n' >&2; exit 1; }
base_file="$top/tests/merge_guard_base"
allow_file="$top/tests/merge_guard_allow"

die() {
  printf 'merge_guard: %s\n' "$*" >&2
  exit 1
}

# A shallow history hides merges and their bases; passing there would say
# nothing about them.
if [ "$(git rev-parse --is-shallow-repository 2>/dev/null)" != false ]; then
  die "needs the full history: this repository is shallow or not a git repository (git fetch --unshallow)"
fi

range=${1:-}
if [ -z "$range" ]; then
  [ -f "$base_file" ] || die "no range given and no $base_file"
  range="$(tr -d '[:space:]' <"$base_file")..HEAD"
fi
case $range in
  *..*) ;;
  *) die "range must be <from>..<to>: $range" ;;
esac
tip=${range#*..}
tip=$(git rev-parse --verify --quiet "${tip:-HEAD}^{commit}") || die "unknown tip in $range"
git rev-parse --verify --quiet "${range%%..*}^{commit}" >/dev/null || die "unknown start in $range"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<merge> <short merge> <parent> <short parent> ... " with the merge base.
git rev-list --merges --format='%H %h|%P|%p' "$range" | grep -v '^commit ' >"$work/merges" || true
[ -s "$work/merges" ] || exit 0

: >"$work/plan"
: >"$work/commits"
printf '%s\n' "$tip" >>"$work/commits"
while IFS='|' read -r head parents shorts; do
  read -r m msh <<<"$head"
  read -ra ps <<<"$parents"
  read -ra pss <<<"$shorts"
  if ((${#ps[@]} > 2)); then
    mb=$(git merge-base --octopus "${ps[@]}") || die "no merge base for $msh"
  else
    mb=$(git merge-base "${ps[@]}") || die "no merge base for $msh"
  fi
  for i in "${!ps[@]}"; do
    printf '%s %s %s %s %s\n' "$m" "$msh" "${ps[$i]}" "${pss[$i]}" "$mb" >>"$work/plan"
    printf '%s\n' "${ps[$i]}" >>"$work/commits"
  done
  printf '%s\n%s\n' "$m" "$mb" >>"$work/commits"
done <"$work/merges"

# Each commit's C++ blobs: "<commit> <blob>".
sort -u "$work/commits" | while read -r c; do
  git ls-tree -r "$c" | awk -v c="$c" '
    $2 == "blob" && $4 ~ /\.(cpp|cc|cxx|h|hh|hpp)$/ { print c, $3 }'
done >"$work/trees"

# Each blob's test names: "<blob> <Suite.Name>", reading every blob once.
awk '{ print $2 }' "$work/trees" | sort -u | git cat-file --batch | awk '
  function take(suite, name) { if (suite != "" && name != "") print blob, suite "." name }
  # A header line: "<blob> blob <size>"; the body follows, size bytes.
  left <= 0 && $2 == "blob" && NF == 3 { blob = $1; left = $3 + 1; pending = ""; next }
  {
    left -= length($0) + 1
    if (pending != "") {
      if (match($0, /^[ \t]*[A-Za-z0-9_]+/)) {
        n = substr($0, RSTART, RLENGTH); gsub(/[ \t]/, "", n); take(pending, n)
      }
      pending = ""
    }
    if (match($0, /^[ \t]*TEST(_F|_P)?[ \t]*\([ \t]*[A-Za-z0-9_]+[ \t]*,/)) {
      head = substr($0, RSTART, RLENGTH)
      rest = substr($0, RSTART + RLENGTH)
      sub(/^[ \t]*TEST(_F|_P)?[ \t]*\([ \t]*/, "", head)
      sub(/[ \t]*,$/, "", head)
      if (match(rest, /^[ \t]*[A-Za-z0-9_]+/)) {
        n = substr(rest, RSTART, RLENGTH); gsub(/[ \t]/, "", n); take(head, n)
      } else if (rest ~ /^[ \t]*$/) {
        pending = head
      }
    }
  }' >"$work/names"

# Allowed drops, merges resolved to full hashes: "<merge> <Suite.Name>".
: >"$work/allow"
if [ -f "$allow_file" ]; then
  while read -r am an _; do
    case $am in '' | '#'*) continue ;; esac
    full=$(git rev-parse --verify --quiet "$am^{commit}") || die "unknown merge in $allow_file: $am"
    printf '%s %s\n' "$full" "$an" >>"$work/allow"
  done <"$allow_file"
fi

awk -v tip="$tip" '
  FILENAME == ARGV[1] { names[$1] = names[$1] " " $2; next }
  FILENAME == ARGV[2] { blobs[$1] = blobs[$1] " " $2; next }
  FILENAME == ARGV[3] { allowed[$1 " " $2] = 1; next }
  function load(c, set,   nb, bl, i, nn, nm, j) {
    split("", set)
    nb = split(blobs[c], bl, " ")
    for (i = 1; i <= nb; i++) {
      nn = split(names[bl[i]], nm, " ")
      for (j = 1; j <= nn; j++) set[nm[j]] = 1
    }
  }
  {
    if (!tipped) { load(tip, attip); tipped = 1 }
    m = $1; msh = $2; p = $3; psh = $4; mb = $5
    load(p, atp); load(mb, atb); load(m, atm)
    for (n in atp) {
      if (n in atb || n in atm || n in attip || (m " " n) in allowed) continue
      print msh, psh, n
    }
  }
  ' "$work/names" "$work/trees" "$work/allow" "$work/plan" | sort >"$work/lost"
cat "$work/lost"
[ ! -s "$work/lost" ]
