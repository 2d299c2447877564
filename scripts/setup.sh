#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages listed in scripts/packages/*.txt,
# the front-end's npm modules, and whatever scripts/setup.d/*.sh fetch. Idempotent and quiet.
set -euo pipefail
cd "$(dirname "$0")/.."

# 1. Debian packages.
bash scripts/install-packages.sh scripts/packages/*.txt

# 2. Extra fetches (libraries that come from package registries other than Debian's).
for step in scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

# 3. npm modules of the front-end, the end-to-end tests and the interop peers, reinstalled when
# the lock file changes.
for dir in frontend tests/e2e tests/interop tests/mcp tests/s3; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.tessary-lock-sha"
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$sum" > "$stamp"
  fi
done
