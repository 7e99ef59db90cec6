#!/usr/bin/env bash
# Group call benchmark in Chromium (bench/groupcall.mjs): six people in one call, CPU of the browser
# and of the server and the server's requests per second, against the same six people without a
# call. GROUP_PEOPLE (default 6), GROUP_SECONDS (default 30), TILARA_BUILD_DIR (default build/).
exec "$(dirname "$0")/browser.sh" groupcall.mjs
