#!/usr/bin/env bash
# Call set-up benchmark in Chromium (bench/callsetup.mjs): the callee's accept to the first remote
# video frame on both sides, p50 and p99, for the last page that polled (once a second, fast during
# a call's set-up; taken from git history, so run it in a clone with history) and for this page.
# CALLSETUP_CALLS (default 20 per page), CALLSETUP_SECONDS (default 600), TILARA_BUILD_DIR.
exec "$(dirname "$0")/browser.sh" callsetup.mjs
