#!/usr/bin/env bash
set -euo pipefail
# Debian's Pillow and pytest are built for Debian's python3. A python3 of the
# same version that comes first on PATH (pyenv's) can see them through a .pth
# file at the end of its path, so that `python3 -c 'import clpimage'` works.
# That file goes into another Python's own folder: written only with
# --write (scripts/setup.sh --python-bridge); without it, one line says how.
write=${1:-}
py=$(command -v python3 || true)
[ -n "$py" ] && [ -x /usr/bin/python3 ] || exit 0
[ "$(readlink -f "$py")" != "$(readlink -f /usr/bin/python3)" ] || exit 0
"$py" -c 'import PIL' 2>/dev/null && exit 0
want=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
have=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
[ "$want" = "$have" ] || exit 0
site=$("$py" -c 'import site; print(site.getsitepackages()[0])' 2>/dev/null || true)
[ -n "$site" ] && [ -d "$site" ] && [ -w "$site" ] || exit 0
if [ "$write" != --write ]; then
  echo "setup: $py does not see Debian's Pillow; use /usr/bin/python3, or let it see Debian's packages with: bash scripts/setup.sh --python-bridge (writes $site/debian-dist-packages.pth)" >&2
  exit 0
fi
echo /usr/lib/python3/dist-packages > "$site/debian-dist-packages.pth"
echo "setup: $py now also sees Debian's Python packages ($site/debian-dist-packages.pth)" >&2
