#!/usr/bin/env bash
# Runs a command with the environment of the test D-Bus session, when one was started.
if [ -n "${TESSARY_TEST_RUN:-}" ] && [ -f "$TESSARY_TEST_RUN/session.env" ]; then
  set -a; . "$TESSARY_TEST_RUN/session.env"; set +a
fi
exec "$@"
