#!/usr/bin/env bash
# Debian's node exporter reads a station's corvane.prom from its textfile folder, Debian's Prometheus
# scrapes it, loads the school's alert rules and serves the one-page console: the silent exit reader
# and the stopped database show NOT CONNECTED, the entrance connected, and the database alert is
# pending. Runs in a private network namespace (its own loopback ports).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in prometheus prometheus-node-exporter curl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ "${CORVANE_IN_NETNS:-}" = 1 ] || { echo "SKIP: needs the private network namespace (root)"; exit 77; }
source="${CORVANE_SOURCE_DIR:?CORVANE_SOURCE_DIR is not set}"
scratch=$(mktemp -d)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap finish EXIT
mkdir -p "$scratch/textfile" "$scratch/consoles"
cp "$source/tests/monitoring/station-sample.prom" "$scratch/textfile/corvane.prom"
cp "$source/docs/monitoring/corvane.html" "$scratch/consoles/"
cat >"$scratch/prometheus.yml" <<CONFIG
global: {scrape_interval: 1s, evaluation_interval: 1s}
rule_files: ['$source/docs/monitoring/corvane-alerts.yml']
scrape_configs:
  - job_name: node
    static_configs: [{targets: ['127.0.0.1:9100']}]
CONFIG
prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.textfile.directory="$scratch/textfile" \
    >"$scratch/node.log" 2>&1 &
pids+=($!)
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
    --web.listen-address=127.0.0.1:9090 --web.console.templates="$scratch/consoles" \
    --web.console.libraries=/etc/prometheus/console_libraries >"$scratch/prometheus.log" 2>&1 &
pids+=($!)

# Until Prometheus has scraped the file and evaluated the rules once (at most a minute).
page=""
alerts=""
for _ in $(seq 1 600); do
    page=$(curl -sf http://127.0.0.1:9090/consoles/corvane.html || true)
    alerts=$(curl -sf http://127.0.0.1:9090/api/v1/alerts || true)
    grep -q 'class="gate"' <<<"$page" && grep -q CorvaneDatabaseUnreachable <<<"$alerts" && break
    sleep 0.1
done
grep -q 'class="gate"' <<<"$page" || { cat "$scratch/prometheus.log" "$scratch/node.log" >&2; fail "the console shows no gate"; }

exported=$(curl -sf http://127.0.0.1:9100/metrics)
grep -qx 'corvane_reader_linked{gate="exit",kind="network"} 0' <<<"$exported" || fail "the node exporter does not pass the file on"
grep -qx 'node_textfile_scrape_error 0' <<<"$exported" || fail "the node exporter could not read the file"
grep -q '^node_textfile_mtime_seconds{file=".*corvane.prom"}' <<<"$exported" || fail "no mtime for the file"

# One row per gate, in the order of the gate's name, and one per station.
rows=$(tr -d '\n' <<<"$page" | grep -o '<tr class="gate">.*</tr>' | sed 's|</tr>|</tr>\n|g' | sed 's/<[^>]*>/ /g' | tr -s ' ')
grep -q '127.0.0.1:9100 entrance connected network' <<<"$rows" || fail "the entrance row: $rows"
grep -q '127.0.0.1:9100 exit NOT CONNECTED network' <<<"$rows" || fail "the exit row: $rows"
station=$(tr -d '\n' <<<"$page" | grep -o '<tr class="station">.*' | sed 's/<[^>]*>/ /g' | tr -s ' ')
grep -q '127.0.0.1:9100 NOT CONNECTED 12.11ms' <<<"$station" || fail "the station row: $station"
grep -q ' 0.1.0 ' <<<"$station" || fail "the station row has no version: $station"

rules=$(curl -sf http://127.0.0.1:9090/api/v1/rules)
[ "$(grep -o '"health":"ok"' <<<"$rules" | wc -l)" -eq 4 ] || fail "not all 4 rules are loaded and healthy: $rules"
grep -q '"alertname":"CorvaneDatabaseUnreachable"' <<<"$alerts" || fail "no database alert pending: $alerts"
echo "PASS: the node exporter passes the file on, the console shows every gate, the rules run"
