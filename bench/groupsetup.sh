#!/usr/bin/env bash
# Group call set-up benchmark in Chromium (bench/groupsetup.mjs): three people, the last accept to
# everyone seeing the two others, p50 and max, for the last page that polled once a second (taken
# from git history, so run it in a clone with history) and for this page.
# GROUPSETUP_CALLS (default 8 per page), GROUPSETUP_SECONDS (default 600), TILARA_BUILD_DIR.
exec "$(dirname "$0")/browser.sh" groupsetup.mjs
