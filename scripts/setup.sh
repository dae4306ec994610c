#!/usr/bin/env bash
# Prepares the developer environment: a virtual environment in .venv with every
# dependency at the exact version of requirements-dev.txt, and the repository
# itself on its path.  Safe to re-run: it only installs again when the pins change.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${VENV:-.venv}
python=${PYTHON:-python3}
lock=requirements-dev.txt

[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
py="$venv/bin/python"

# The pins, without comments and blank lines.
pins=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$lock")
stamp="$venv/.velmora-deps"
want=$(printf '%s\n' "$pins" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    # torch first and alone, so that its CPU build is the one chosen.
    torch=$(printf '%s\n' "$pins" | grep '^torch==')
    "$py" -m pip install --disable-pip-version-check "$torch"
    printf '%s\n' "$pins" | grep -v '^torchaudio==' > "$venv/.velmora-requirements.txt"
    "$py" -m pip install --disable-pip-version-check -r "$venv/.velmora-requirements.txt"
    # torchaudio pins the torch it was built with; its Python code runs on this
    # torch, so it goes in without its dependencies.  Its compiled extensions
    # are built against that other torch (and CUDA) and cannot load here:
    # without them torchaudio runs on its pure-Python paths.
    audio=$(printf '%s\n' "$pins" | grep '^torchaudio==')
    "$py" -m pip install --disable-pip-version-check --no-deps "$audio"
    site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    rm -f "$site"/torchaudio/lib/*.so
    echo "$want" > "$stamp"
fi

# The in-place build puts the modules in the source tree; make it importable.
site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$root" > "$site/velmora-dev.pth"
