#!/bin/sh
# Runs a cross-built Windows program under Wine (the cross build's emulator for
# ctest and test discovery). The settings that make headless runs quick and
# honest apply unless the caller has chosen its own:
#   no debugger on a crash (the exit code is then the fault's, not a race),
#   no explorer (without a display it cannot start, and waits 10 s trying),
#   no Mono/Gecko installers, no Wine debug output.
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=winedbg.exe=d;explorer.exe=d;mscoree,mshtml=}"
export WINEDEBUG WINEDLLOVERRIDES
exec "${CLP_WINE:-/usr/lib/wine/wine64}" "$@"
