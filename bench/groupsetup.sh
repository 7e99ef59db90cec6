#!/usr/bin/env bash
# Group call set-up benchmark in Chromium (bench/groupsetup.mjs): three people, the last accept to
# everyone seeing the two others, p50 and max, for the last page that polled once a second (taken
# from git history, so run it in a clone with history) and for this page.
# GROUPSETUP_CALLS (default 8 per page), GROUPSETUP_SECONDS (default 600, the bound on the calls:
# the run ends within it by itself; do not cut it short from outside, which closes the browser under
# the steps), TILARA_BUILD_DIR. Each call is printed as it ends, with its six links.
exec "$(dirname "$0")/browser.sh" groupsetup.mjs
