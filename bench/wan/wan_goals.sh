#!/usr/bin/env bash
# The WAN test bed's measurements with the issue's goals (wan-bench.bash, then report.py's
# tables and its goals table), run by scripts/bench when asked for: a run of the three
# profiles takes over an hour and needs root and the test bed's packages (see README.md).
#
# usage: WAN_PROFILES="lan broadband far" [ROUNDS=3] scripts/bench wan
#        (or BUILD_DIR=build-release WAN_PROFILES=broadband bench/wan/wan_goals.sh)
set -euo pipefail
if [ -z "${WAN_PROFILES:-}" ]; then
  echo "WAN test bed: not run (set WAN_PROFILES, e.g. \"lan broadband far\"; over an hour, as root)"
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC2086 # the profiles are words
exec bash "$here/wan-bench.bash" "${BUILD_DIR:?set BUILD_DIR to a release build}" $WAN_PROFILES
