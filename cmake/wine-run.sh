#!/bin/sh
# Runs a cross-built Windows program under Wine (the cross build's emulator for
# ctest and test discovery), with the settings of cmake/wine-env.sh.
. "$(dirname "$0")/wine-env.sh"
exec "$CLP_WINE" "$@"
