#!/usr/bin/env bash
# Starts Tessary on its built-in sample workspace.
set -euo pipefail
build=${1:-build}
export TESSARY_SAMPLE=1
exec "$build/app/tessary"
