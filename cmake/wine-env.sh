# The Wine settings of every headless run, sourced (POSIX sh) by
# cmake/wine-run.sh, which runs each cross-built program, and by
# scripts/wine-test.sh, which makes the prefix. A caller's own choice stands:
#   no debugger on a crash (the exit code is then the fault's, not a race),
#   no explorer (without a display it cannot make a desktop, and every program
#   whose first device context starts it waits 10 s for it to give up),
#   no Mono/Gecko installers, no Wine debug output.
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=winedbg.exe=d;explorer.exe=d;mscoree,mshtml=}"
: "${CLP_WINE:=/usr/lib/wine/wine64}"
export WINEDEBUG WINEDLLOVERRIDES
