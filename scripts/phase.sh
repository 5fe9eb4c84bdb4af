# Phase clock for the CI scripts (sourced): `phase <name> <command...>` runs one phase, prints its
# start and end, and appends "name<TAB>start<TAB>end<TAB>cpu seconds<TAB>status" to
# $VORN_PHASE_LOG (set by .ci/run) for the table printed at the end of the run.
# `phase_fits <estimate minutes>` says whether a phase of that cold estimate still ends before
# the run's time box ($VORN_CI_START + $VORN_CI_LIMIT minutes, default 85); outside CI every
# phase fits. `phase_skip <name> <reason>` names a phase left out.

_phase_children_cpu() {
  # Seconds of user plus system time of the waited-for children of this shell so far, into
  # _phase_cpu (`times` must run in this shell, not in a command substitution's subshell).
  local f
  f="$(mktemp)"
  times >"$f"
  _phase_cpu=$(sed -n 2p "$f" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } printf "%.0f", t }')
  rm -f "$f"
}

_phase_record() {
  [ -n "${VORN_PHASE_LOG:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$VORN_PHASE_LOG"
}

phase() {
  local name="$1"; shift
  local start end cpu0 cpu1 status=0
  start=$(date +%s)
  _phase_children_cpu
  cpu0=$_phase_cpu
  echo "== phase $name: start $(date -u -d "@$start" +%H:%M:%S)"
  ( "$@" ) || status=$?
  end=$(date +%s)
  _phase_children_cpu
  cpu1=$_phase_cpu
  echo "== phase $name: end $(date -u -d "@$end" +%H:%M:%S), $(awk -v s=$((end - start)) 'BEGIN { printf "%.1f", s / 60 }') min, status $status"
  _phase_record "$name" "$start" "$end" "$((cpu1 - cpu0))" "$status"
  return $status
}

phase_fits() {
  [ -n "${VORN_CI_START:-}" ] || return 0
  local limit=$(( VORN_CI_START + ${VORN_CI_LIMIT:-85} * 60 ))
  [ $(( $(date +%s) + $1 * 60 )) -le "$limit" ]
}

phase_skip() {
  echo "== phase $1: SKIPPED ($2)"
  _phase_record "$1" - - - "skipped: $2"
}

# `ctest_costs <build dir> <name>` gives a tree without test history the measured run times of
# its longest tests (scripts/ctest-costs/<name>.txt, in CTest's cost file format), so that a fresh
# clone's ctest -j starts them first instead of ending on one of them. A tree that has run its
# tests keeps its own history.
ctest_costs() {
  local seed dest
  seed="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ctest-costs/$2.txt"
  dest="$1/Testing/Temporary/CTestCostData.txt"
  [ -f "$seed" ] && [ ! -f "$dest" ] || return 0
  mkdir -p "$(dirname "$dest")" && cp "$seed" "$dest"
}
