# The callgrind set-up that bench/exact_callgrind.sh and
# bench/kernel_callgrind.sh share (sourced, not run): valgrind's callgrind
# from Debian's valgrind package, collecting only while the benchmark turns
# collection on (the floor extension's toggle, around the timed calls), and
# the instruction total of a profile.
#
#   callgrind_profile OUT COMMAND ...   profile COMMAND into the file OUT
#   callgrind_total OUT                 the instructions counted in OUT

callgrind_profile() {
  local out=$1
  shift
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" "$@" >/dev/null 2>&1
}

callgrind_total() {
  callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
