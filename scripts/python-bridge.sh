#!/usr/bin/env bash
set -euo pipefail
# Debian's Pillow and pytest are built for Debian's python3. A python3 of the
# same version that comes first on PATH (pyenv's) sees them through a .pth
# file at the end of its path, so that `python3 -c 'import clpimage'` works.
py=$(command -v python3 || true)
[ -n "$py" ] && [ -x /usr/bin/python3 ] || exit 0
[ "$(readlink -f "$py")" != "$(readlink -f /usr/bin/python3)" ] || exit 0
"$py" -c 'import PIL' 2>/dev/null && exit 0
want=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
have=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
[ "$want" = "$have" ] || exit 0
site=$("$py" -c 'import site; print(site.getsitepackages()[0])' 2>/dev/null || true)
[ -n "$site" ] && [ -d "$site" ] && [ -w "$site" ] || exit 0
echo /usr/lib/python3/dist-packages > "$site/debian-dist-packages.pth"
echo "setup: $py now also sees Debian's Python packages ($site/debian-dist-packages.pth)" >&2
