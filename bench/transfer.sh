#!/usr/bin/env bash
# File transfer benchmark in Chromium (bench/transfer.mjs): MB/s of one file from one browser to
# another over loopback and the receiving browser's memory meanwhile, through the server's relay and
# over the data channel. Like the browser tests it runs in a network namespace with nothing but
# loopback when the machine allows it. TRANSFER_MB (default 500), TRANSFER_RUNS
# (default 3), TRANSFER_WAYS (default "relay channel"), TRANSFER_CONFIG (server settings as JSON,
# for instance '{"FileRelayChunkSize": 8388608}'), TILARA_BUILD_DIR (default build/).
exec "$(dirname "$0")/browser.sh" transfer.mjs
