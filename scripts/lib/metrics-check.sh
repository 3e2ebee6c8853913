# check_metrics_file PATH [GATE]: the station's corvane.prom passes `promtool check metrics` and holds
# the series the alert rules and the console read; with GATE (entrance or exit), it also counts at
# least one verification shown there. Says what is wrong and returns 1 when it does not.
check_metrics_file() {
    local file="$1" verified="${2:-}" series said
    if [ ! -f "$file" ]; then
        echo "check_metrics_file: $file does not exist" >&2
        return 1
    fi
    if ! said=$(promtool check metrics <"$file" 2>&1) || [ -n "$said" ]; then
        echo "check_metrics_file: promtool check metrics on $file: $said" >&2
        return 1
    fi
    for series in \
        'corvane_build_info{version="' \
        'corvane_start_time_seconds ' \
        'corvane_reader_linked{gate="entrance",kind="' \
        'corvane_reader_linked{gate="exit",kind="' \
        'corvane_reader_link_changes_total{gate="entrance",' \
        'corvane_verifications_shown_total{gate="entrance",' \
        'corvane_placeholders_shown_total{gate="entrance",' \
        'corvane_events_dropped_total{gate="exit",' \
        'corvane_central_connected ' \
        'corvane_central_timeouts_total ' \
        'corvane_central_threads_given_up_total '; do
        if ! grep -qF -- "$series" "$file"; then
            echo "check_metrics_file: $file lacks $series" >&2
            return 1
        fi
    done
    if [ -n "$verified" ] &&
        ! grep -Eq "^corvane_verifications_shown_total\{gate=\"$verified\",kind=\"[a-z]+\"\} [1-9]" "$file"; then
        echo "check_metrics_file: $file shows no verification at the $verified gate" >&2
        return 1
    fi
    return 0
}
