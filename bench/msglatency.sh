#!/usr/bin/env bash
# Message latency benchmark in Chromium (bench/msglatency.mjs): a click on "Отправить" to the text
# on the other page, p50, p99 and max, for the last page that polled once a second (taken from git
# history, so run it in a clone with history) and for this page.
# MSGLATENCY_MESSAGES (default 40 per page), MSGLATENCY_SECONDS (default 300), MSGLATENCY_CONFIG
# (configuration members of both servers, JSON), TILARA_BUILD_DIR. Prints the steps of a message's way
# (resource timings of both pages) after the figures.
exec "$(dirname "$0")/browser.sh" msglatency.mjs
