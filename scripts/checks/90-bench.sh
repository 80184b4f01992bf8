# The benchmark once, one short round, so that it keeps building and running; no time
# is asserted here (the targets are read from its output, see bench/README.md).
source "$ORVEL_ROOT/scripts/lib.sh"
bash "$ORVEL_ROOT/scripts/bench" --rounds 1 --seconds 0.01
