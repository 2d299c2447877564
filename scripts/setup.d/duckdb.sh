#!/usr/bin/env bash
# Fetches the DuckDB library and its C header from npm into a per-user cache that CMake reads
# (cmake/duckdb). Versions are pinned; a complete cache is left alone.
set -euo pipefail

lib_pkg="@duckdb/node-bindings-linux-x64@1.5.5-r.5"
hdr_pkg="duckdb@1.4.4"
root="${TESSARY_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tessary}/duckdb-1.5.5-r.5"

if [ -f "$root/lib/libduckdb.so" ] && [ -f "$root/include/duckdb.h" ]; then
  exit 0
fi

echo "setup: fetching DuckDB into $root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --loglevel=error "$lib_pkg" "$hdr_pkg" >/dev/null)
mkdir -p "$work/lib" "$work/hdr"
tar -xzf "$work"/duckdb-node-bindings-linux-x64-*.tgz -C "$work/lib" package/libduckdb.so
tar -xzf "$work"/duckdb-1.4.4.tgz -C "$work/hdr" package/src/duckdb/src/include/duckdb.h

mkdir -p "$(dirname "$root")"
stage="$root.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/lib" "$stage/include"
cp "$work/lib/package/libduckdb.so" "$stage/lib/"
cp "$work/hdr/package/src/duckdb/src/include/duckdb.h" "$stage/include/"
rm -rf "$root"
mv "$stage" "$root"
