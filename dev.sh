#!/usr/bin/env bash
# One entry for every developer task: setup, build, test, run, bench.
# Works from a fresh Debian 12 machine: missing packages are installed first.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

# Debian packages the build and the tests need. Keep this list the single place.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev libre2-dev libicu-dev libstemmer-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  curl jq
  lsof procps python3 bubblewrap json-schema-test-suite media-types
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin libsecret-tools espeak-ng
  libglib2.0-bin
  chromium fonts-liberation libpng-dev libjpeg62-turbo-dev
  libgif-dev
  libyaml-dev libpq-dev postgresql libzip-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth desktop-file-utils libbrotli-dev
  libxcb1-dev libxcb-damage0-dev libxcb-xtest0-dev libxcb-shm0-dev libxau-dev at-spi2-core xclip
  python3-dbusmock xdotool libayatana-appindicator3-dev libxtst-dev
  libpugixml-dev libxlsxwriter-dev python3-openpyxl
  zsh libsodium-dev libarchive-dev minisign
)

log() { printf 'dev.sh: %s\n' "$*" >&2; }

# Paths inside the tree are hashed relative to it, so a fresh clone elsewhere
# (CI) reuses what an earlier build compiled.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
# Every checkout on the machine shares the cache (worktrees, CI's fresh clones,
# the sanitizer, thread-checking and release trees). At ccache's 5 GB default a
# busy day evicted what the next run needed, and a "warm" run compiled cold.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Precompiled headers are cacheable only with these relaxations.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A cache hit hashes every file the object included, its precompiled header
# among them: 120 to 280 MB read and hashed again for each of a tree's
# thousand objects, six parts in seven of a hit's time and two thirds of a
# warm build's. The inode cache keeps a file's hash until its inode, size or
# times change, so each header is hashed once instead of once per object.
export CCACHE_INODECACHE=${CCACHE_INODECACHE:-true}
# On a miss ccache ran the preprocessor over the object once more to find it
# in the cache by its preprocessed text (0.44 CPU-s an object on average,
# every precompiled header's headers read as text again), and only then
# compiled it. In depend mode it keys the result on the headers the
# compiler's own dependency file lists instead, so a miss costs the compile
# alone. It only loses the hits on identical preprocessed text from other
# sources and flags, one hit in two hundred here; every object Ninja builds
# writes that file (-MD).
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}

jobs_count() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}

setup() {
  setup_packages
  setup_ui
}

setup_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  log "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The bundle's npm packages, installed again whenever the lock changed since
# the last install (a stamp beside them keeps the lock they came from).
setup_ui() {
  local ui=apps/desktop/ui
  [ -f "$ui/package-lock.json" ] || return 0
  if cmp -s "$ui/package-lock.json" "$ui/node_modules/.morvalix-lock" 2>/dev/null; then
    return 0
  fi
  log "installing the interface bundle's npm packages"
  (cd "$ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  cp "$ui/package-lock.json" "$ui/node_modules/.morvalix-lock"
}

configure() { # dir, build type, extra args...
  local dir=$1 type=$2
  shift 2
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The options are given every time, so a folder configured by an older
  # dev.sh picks up the ones added since; CMake keeps what did not change.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "$@" >/dev/null
}

# Time spent in each phase, printed at the end of a command.
PHASES=()
phase() { # name, command...
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  PHASES+=("$name $((SECONDS - start))s")
  return "$rc"
}
print_phases() {
  ((${#PHASES[@]})) || return 0
  log "phases: ${PHASES[*]}"
}

# The programs `run` starts; nothing else is built for it.
PROGRAMS=(morvalix-server morvalix-runner)

# Optimised, with the line tables a crash's backtrace needs (cmake/Toolchain.cmake).
RELEASE_TYPE=RelWithDebInfo

build_release() { # targets... (all when none)
  configure build/release "$RELEASE_TYPE"
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build build/release -j "$(jobs_count)" "${targets[@]}"
}

# Run again under ThreadSanitizer: the whole runner suite, and the server's
# suites whose code runs on several threads at once (the relay and its hub,
# the HTTP server, the event bus and its subscriptions, the work engine), with
# any case named Concurrent.
TSAN_SERVER_FILTER='Hub.*:Relay*:Server.*:HandlerPool.*:Mux.*:Request.*:Headers.*:ListenLoopback.*'
TSAN_SERVER_FILTER+=':BusTest.*:Subscribe.*:Backlog.*:ActivityWatchOverBus.*:Writer.*'
TSAN_SERVER_FILTER+=':Engine.*:ObservationQueue.*:Watchdog.*:Integration.*:*Concurrent*'

# The thread-checking tree builds only these: every runner test, and of the
# server's tests the files that hold cases the filter picks (TSAN_TESTS in
# their package's CMakeLists.txt), with the code they link.
TSAN_BINARIES=(runner_tsan_test server_tsan_test)

build_tsan() {
  configure build/tsan Debug -DMORVALIX_TSAN=ON
  cmake --build build/tsan -j "$(jobs_count)" --target "${TSAN_BINARIES[@]}"
}

# A case the filter picks from the full server suite that the thread-checking
# binary lacks (a new *Concurrent* case, or a suite's case in a file not
# listed in TSAN_TESTS) would silently go unchecked: list them and fail.
check_tsan_cases() {
  local full=build/test/tests/server_test part=build/tsan/tests/server_tsan_test missing
  [ -x "$full" ] && [ -x "$part" ] || return 0
  missing=$(comm -23 <(list_cases "$full" "$TSAN_SERVER_FILTER") <(list_cases "$part" "$TSAN_SERVER_FILTER"))
  [ -z "$missing" ] && return 0
  log "tsan: these cases of server_test match TSAN_SERVER_FILTER but are not in server_tsan_test;"
  log "add their files to TSAN_TESTS in their package's CMakeLists.txt:"
  printf '  %s\n' $missing >&2
  return 1
}

list_cases() { # binary, filter: Suite.Case, one a line, sorted
  "$1" --gtest_list_tests --gtest_filter="$2" | awk '/^[^ ]/{suite=$1} /^  /{print suite $1}' | sort
}

# Each binary runs as one shard per core, the two side by side: many cases
# wait on a child process or a socket, so the cores stay busy.
run_tsan() {
  local results=build/tsan/results shards i pids=() status=0
  shards=$(jobs_count)
  rm -rf "$results" build/tsan/results-tsan.xml
  mkdir -p "$results"
  for ((i = 0; i < shards; i++)); do
    tsan_shard runner_tsan_test '*' "$i" "$shards" &
    pids+=($!)
    tsan_shard server_tsan_test "$TSAN_SERVER_FILTER" "$i" "$shards" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do
    wait "$i" || status=1
  done
  return "$status"
}

tsan_shard() { # binary, filter, shard index, shard count
  local name=$1 filter=$2 i=$3 n=$4 log=build/tsan/results/$1-$3.log
  if ! TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    XDG_CONFIG_HOME="$ROOT/build/tsan/test-config/$name-$i" GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i \
    "build/tsan/tests/$name" --gtest_filter="$filter" --gtest_output="xml:build/tsan/results/$name-$i.xml" \
    >"$log" 2>&1; then
    log "tsan: $name shard $i failed:"
    cat "$log" >&2
    return 1
  fi
}

# ./dev.sh stress [filter] [count]: runs the cases the gtest filter picks
# (from every test binary that has them, end-to-end ones included) count
# times, several runs at once, beside busy processes that keep the cores
# loaded, to bring out a case that fails only now and then. Hold it to a few
# cores with taskset (the busy processes follow). Environment:
#   STRESS_JOBS   runs at once (default: the cores it may use)
#   STRESS_LOAD   busy processes beside them (default 4)
#   STRESS_TSAN=1 the ThreadSanitizer build instead of the sanitized test build
#   STRESS_BUILD=0 runs the binaries as they are, without building first
# Each failed run's output is kept in build/stress/.
stress() {
  local filter=${1:-*} count=${2:-50}
  local dir=build/test build=build_test
  if [ "${STRESS_TSAN:-0}" = 1 ]; then
    dir=build/tsan
    build=build_tsan
  fi
  [ "${STRESS_BUILD:-1}" = 0 ] || "$build"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  local bins=() b
  for b in "$dir"/tests/*_test "$dir"/tests/e2e/*_test; do
    [ -x "$b" ] || continue
    if "$b" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -q '^  '; then
      bins+=("$ROOT/$b")
    fi
  done
  if ((${#bins[@]} == 0)); then
    log "stress: no case matches $filter"
    return 2
  fi
  local out=$ROOT/build/stress
  rm -rf "$out"
  mkdir -p "$out"
  local load=${STRESS_LOAD:-4} busy=() i
  for ((i = 0; i < load; i++)); do
    (while :; do :; done) &
    busy+=($!)
  done
  # shellcheck disable=SC2064 # the pids are known now
  trap "kill ${busy[*]} 2>/dev/null || true" EXIT INT TERM
  log "stress: $filter x$count in ${bins[*]##*/} beside $load busy processes"
  # One run: every binary in turn, each in a folder of its own; a failed
  # run's output stays behind. The desktop binary runs under the wrapper
  # CTest gives it (a display, a session bus and a network of its own, since
  # its managed servers bind the instance's fixed ports), so runs at once
  # do not take one another's ports.
  local one='
    run=$1 out=$2 filter=$3 desktop_wrapper=$4; shift 4
    mkdir -p "$out/$run"
    for b in "$@"; do
      wrap=()
      [ "${b##*/}" != desktop_test ] || wrap=("$desktop_wrapper")
      if ! (cd "$out/$run" && XDG_CONFIG_HOME="$out/$run/config" "${wrap[@]}" "$b" --gtest_filter="$filter" >>"$out/$run/log" 2>&1); then
        mv "$out/$run/log" "$out/failed-$run.log"
        rm -rf "${out:?}/$run"
        exit 1
      fi
    done
    rm -rf "${out:?}/$run"'
  local jobs=${STRESS_JOBS:-$(jobs_count)} start=$SECONDS
  seq 1 "$count" | user_priority xargs -P "$jobs" -I{} bash -c "$one" _ {} "$out" "$filter" \
    "$ROOT/tests/support/desktop_session.sh" "${bins[@]}" || true
  kill "${busy[@]}" 2>/dev/null || true
  trap - EXIT INT TERM
  local failed
  failed=$(find "$out" -maxdepth 1 -name 'failed-*.log' | wc -l)
  log "stress: $((SECONDS - start))s; failed runs' output in build/stress/"
  echo "stress: $((count - failed)) passed, $failed failed"
  ((failed == 0))
}

# The test build also compiles the benchmarks (they are not run), so a change
# that breaks one fails here and not only in ./dev.sh bench.
build_test() {
  configure build/test Debug -DMORVALIX_SANITIZE=ON -DMORVALIX_BENCH=ON
  cmake --build build/test -j "$(jobs_count)"
}

# Shards run at once. A shard spends about half its time waiting (on the
# programs it started, their sockets and the timers of the product it
# drives), so one per core leaves the cores half idle; twice as many keeps
# them busy. The cap bounds the memory of the sanitized programs on a large
# machine, where all the shards fit at once anyway.
test_jobs() {
  local n jobs
  n=$(jobs_count)
  jobs=$((n * 2))
  ((jobs <= n + 8)) || jobs=$((n + 8))
  echo "$jobs"
}

# The job slots the tests that drive whole programs share
# (morvalix_programs_test in cmake/Packages.cmake): as many as jobs.
write_slots() { # file
  printf '{"version":{"major":1,"minor":0},"local":[{"jobs":[{"id":"0","slots":%d}]}]}\n' "$(test_jobs)" >"$1"
}

# Chromium and the web engine raise their own threads' priority (nice -8)
# where they may, as root may: on a small machine those threads then starve
# the servers, runners and test processes beside them past their cases'
# deadlines. A user's browser has no such right; the tests run without it.
user_priority() { # command...
  local drop=(--bounding-set -sys_nice --inh-caps -sys_nice)
  if [ "$(id -u)" -eq 0 ] && setpriv "${drop[@]}" true 2>/dev/null; then
    setpriv "${drop[@]}" -- "$@"
  else
    "$@"
  fi
}

run_ctest() {
  rm -rf build/test/results
  write_slots "$ROOT/build/test/jobs.json"
  user_priority ctest --test-dir build/test --output-on-failure -j "$(test_jobs)" \
    --resource-spec-file "$ROOT/build/test/jobs.json" "$@"
}

# Counts the test cases of every shard's result file: "N passed, N failed".
count_cases() {
  local files=(build/test/results/*.xml build/tsan/results/*.xml) passed=0 failed=0 skipped=0 f
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    local all fails skips
    all=$(grep -c '<testcase ' "$f" || true)
    skips=$(grep -c 'result="skipped"' "$f" || true)
    # A failing case may carry several failures; count cases, not messages.
    fails=$(awk '/<testcase /{c=0} /<failure /{if(!c){n++;c=1}} END{print n+0}' "$f")
    passed=$((passed + all - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
  done
  echo "tests: $passed passed, $failed failed, $skipped skipped"
}

# The failed cases with the first lines of each failure, last in the output:
# a long run's log is often read only from its end.
failure_summary() {
  python3 - build/test/results/*.xml build/tsan/results/*.xml <<'PY'
import sys, xml.etree.ElementTree as ET
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        continue
    for case in root.iter("testcase"):
        for failure in case.findall("failure"):
            lines = (failure.get("message") or "").splitlines()[:6]
            print(f"FAILED {case.get('classname')}.{case.get('name')}")
            for line in lines:
                print(f"    {line}")
PY
}

# Compile CPU per object, heaviest first. Builds the test tree and then the
# thread-checking tree cold, each in its own folder, with one empty compiler
# cache (ccache stays in the chain, so the build is the one ./dev.sh test
# runs on a new machine) and times each compile by the compiler's own
# resource usage, which a loaded machine does not distort. Ends with the
# trees' total and the CPU per 1,000 lines of C++ in the checkout, the
# figure that says whether the build keeps pace with the code.
# --tsan: the thread-checking tree alone. --release: the tree ./dev.sh run
# builds instead (in build/cpu-release; with no targets, the programs it
# starts). Targets: only those, in the one tree.
# ./dev.sh cpu [--tsan|--release] [-j N] [targets...]; ./dev.sh cpu [--tsan|--release] --report [--top N] [--base LOG].
compile_cpu() {
  local tool=$ROOT/cmake/compile_cpu.py trees=(test tsan)
  case "${1:-}" in
    --release) trees=(release); shift ;;
    --tsan) trees=(tsan); shift ;;
  esac
  if [ "${1:-}" = --report ]; then
    shift
    local tree
    for tree in "${trees[@]}"; do
      python3 "$tool" report "$(cpu_dir "$tree")/compile-cpu.log" "$@"
    done
    cpu_summary "${trees[@]}"
    return
  fi
  local jobs
  jobs=$(jobs_count)
  if [ "${1:-}" = -j ]; then
    jobs=$2
    shift 2
  fi
  # Targets name one tree: the first asked for.
  (($# == 0)) || trees=("${trees[0]}")
  local cache=$ROOT/build/cpu-ccache tree
  rm -rf "$cache"
  mkdir -p "$cache"
  export CCACHE_DIR=$cache
  for tree in "${trees[@]}"; do
    cpu_tree "$tree" "$jobs" "$@"
  done
  cpu_summary "${trees[@]}"
}

cpu_dir() { # tree
  case "$1" in
    test) echo "$ROOT/build/cpu" ;;
    tsan) echo "$ROOT/build/cpu-tsan" ;;
    release) echo "$ROOT/build/cpu-release" ;;
  esac
}

cpu_tree() { # tree, jobs, targets...
  local tree=$1 jobs=$2 dir tool=$ROOT/cmake/compile_cpu.py options=()
  shift 2
  dir=$(cpu_dir "$tree")
  case "$tree" in
    test) options=(-DCMAKE_BUILD_TYPE=Debug -DMORVALIX_SANITIZE=ON -DMORVALIX_BENCH=ON) ;;
    tsan)
      options=(-DCMAKE_BUILD_TYPE=Debug -DMORVALIX_TSAN=ON)
      (($#)) || set -- "${TSAN_BINARIES[@]}"
      ;;
    release)
      options=(-DCMAKE_BUILD_TYPE="$RELEASE_TYPE")
      (($#)) || set -- "${PROGRAMS[@]}"
      ;;
  esac
  local log=$dir/compile-cpu.log targets=()
  (($#)) && targets=(--target "$@")
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "${options[@]}" \
    "-DCMAKE_CXX_COMPILER_LAUNCHER=python3;$tool;run;$log;ccache" \
    "-DCMAKE_C_COMPILER_LAUNCHER=python3;$tool;run;$log;ccache" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  python3 "$tool" report "$log"
}

# The trees' compile CPU together, against the lines of C++ in the checkout.
cpu_summary() { # trees...
  local args=() tree lines
  for tree in "$@"; do
    args+=("$tree=$(cpu_dir "$tree")/compile-cpu.log")
  done
  lines=$(cpp_lines)
  python3 "$ROOT/cmake/compile_cpu.py" summary "$lines" "${args[@]}"
}

cpp_lines() { # every .cpp and .h file git tracks, as `git ls-files '*.cpp' '*.h' | xargs wc -l` counts them
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' | xargs -0 cat | wc -l
  else
    find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | xargs -0 cat | wc -l
  fi
}

cmd=${1:-help}
shift || true
case "$cmd" in
  setup) setup ;;
  ui)
    # The interface on http://localhost:1420 against the dev instance's server.
    setup
    cd apps/desktop/ui && exec env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm run dev
    ;;
  build) setup; build_release ;;
  test)
    phase setup setup
    phase build build_test
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    status=0
    # A merge that resolved a file to one side can drop the other side's
    # test without any failure to show for it.
    phase merge-guard tests/merge_guard.sh || status=$?
    phase tests run_ctest "$@" || status=$?
    if ((status == 0)); then
      phase tsan-build build_tsan
      check_tsan_cases || status=$?
      phase tsan-tests run_tsan || status=$?
    fi
    print_phases
    ((status == 0)) || failure_summary
    count_cases
    exit "$status"
    ;;
  tsan) setup; build_tsan; run_tsan ;;
  cpu) setup; compile_cpu "$@" ;;
  stress) setup; stress "$@" ;;
  run)
    phase setup setup
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      # The window, with the interface bundle built into it; the desktop
      # starts, watches and stops the server and runner itself.
      phase build build_release "${PROGRAMS[@]}" morvalix-hook morvalix-desktop
      print_phases
      exec build/release/bin/morvalix-desktop
    fi
    phase build build_release "${PROGRAMS[@]}"
    print_phases
    log "no display: starting the server and runner alone; open the interface in a browser with ./dev.sh ui (http://localhost:1420)"
    # The server first (it writes the connection file the runner reads; the
    # runner waits and retries until then), then the runner. Ctrl-C or TERM
    # stops both; so does either one ending on its own.
    build/release/bin/morvalix-server &
    server_pid=$!
    build/release/bin/morvalix-runner &
    runner_pid=$!
    stop_both() { kill -TERM "$runner_pid" "$server_pid" 2>/dev/null || true; }
    trap stop_both INT TERM
    wait -n "$server_pid" "$runner_pid" || true
    stop_both
    wait "$server_pid" "$runner_pid" 2>/dev/null || true
    trap - INT TERM
    ;;
  bench)
    setup
    configure build/bench Release -DMORVALIX_BENCH=ON
    cmake --build build/bench -j "$(jobs_count)"
    for b in build/bench/bench/bench_*; do
      [ -x "$b" ] && "$b" "$@"
    done
    ;;
  *)
    echo "usage: ./dev.sh setup|build|test|tsan|stress [filter] [count]|run|ui|bench|cpu [--tsan|--release]" >&2
    exit 2
    ;;
esac
