#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program: the desktop window where a display
# is available, the headless daemon proxyd otherwise.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
if [ -x build/bin/proxy-server ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/bin/proxy-server "$@"
fi
if [ -x build/bin/proxyd ]; then
  if [ -x build/bin/proxy-server ]; then
    echo "No display available: starting the headless daemon proxyd instead."
  else
    echo "The desktop program is not part of this build yet: starting the headless daemon proxyd."
  fi
  exec build/bin/proxyd "$@"
fi
echo "Built. Programs in build/bin: $(ls build/bin 2>/dev/null | tr '\n' ' ')"
