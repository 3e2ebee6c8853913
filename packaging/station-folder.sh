# The station's user, its folder and its right to send ICMP echoes, as the package sets them up.
# CORVANE_PING_GROUP_RANGE (the file that holds net.ipv4.ping_group_range) is honoured so that the
# same steps can be checked against a scratch value.
corvane_user=corvane
corvane_icmp_dropin_dir=/etc/systemd/system/corvane-kiosk.service.d
corvane_icmp_dropin="$corvane_icmp_dropin_dir/corvane-icmp.conf"

corvane_create_user() {
    station="$1"
    if ! getent group "$corvane_user" >/dev/null; then
        addgroup --system --quiet "$corvane_user"
    fi
    if ! getent passwd "$corvane_user" >/dev/null; then
        adduser --system --quiet --ingroup "$corvane_user" --home "$station" --no-create-home \
            --shell /usr/sbin/nologin --gecos "Corvane gate station" "$corvane_user"
    fi
}

# The station folder belongs to the station's user, who must read and write School.db (SQLite keeps
# its journal beside it). An older station kept its files in the program's folder: they are copied,
# never moved, and only into a station folder that has no settings yet.
corvane_prepare_station() {
    program_folder="$1"
    station="$2"
    mkdir -p "$station/Users"
    if [ ! -e "$station/School.db" ] && [ -f "$program_folder/School.db" ]; then
        cp -p "$program_folder/School.db" "$station/School.db"
        [ -e "$station/header.jpg" ] || [ ! -f "$program_folder/header.jpg" ] ||
            cp -p "$program_folder/header.jpg" "$station/header.jpg"
        if [ -d "$program_folder/Users" ]; then
            for photo in "$program_folder"/Users/*; do
                [ -f "$photo" ] || continue
                [ -e "$station/Users/${photo##*/}" ] || cp -p "$photo" "$station/Users/"
            done
        fi
        echo "corvane: copied School.db, header.jpg and Users/ from $program_folder to $station (the originals stay)"
    fi
    # Placeholders only where the school has not put pictures of its own; never overwritten.
    [ -e "$station/header.jpg" ] || cp "$program_folder/share/header.jpg" "$station/header.jpg"
    [ -e "$station/Users/nophoto.jpg" ] || cp "$program_folder/share/nophoto.jpg" "$station/Users/nophoto.jpg"
    chown "$corvane_user:$corvane_user" "$station" "$station/Users"
    chmod 0750 "$station" "$station/Users"
    for file in "$station/School.db" "$station/School.db-journal"; do
        if [ -f "$file" ] && [ ! -L "$file" ]; then
            chown "$corvane_user:$corvane_user" "$file"
            chmod 0600 "$file"
        fi
    done
}

# True when net.ipv4.ping_group_range lets the station's group open ICMP datagram sockets.
corvane_ping_sockets_allowed() {
    range_file="${CORVANE_PING_GROUP_RANGE:-/proc/sys/net/ipv4/ping_group_range}"
    gid=$(getent group "$corvane_user" | cut -d: -f3)
    [ -n "$gid" ] && [ -r "$range_file" ] || return 1
    read -r low high <"$range_file" || return 1
    [ "$gid" -ge "$low" ] 2>/dev/null && [ "$gid" -le "$high" ] 2>/dev/null
}

# cap_net_raw only where the system's ping sockets do not serve the station's group. The kiosk unit
# runs with NoNewPrivileges, which ignores file capabilities, so it gets the capability through a
# drop-in instead.
corvane_setup_icmp() {
    program_folder="$1"
    range_file="${CORVANE_PING_GROUP_RANGE:-/proc/sys/net/ipv4/ping_group_range}"
    range=$(cat "$range_file" 2>/dev/null | tr -s ' \t' ' ')
    if corvane_ping_sockets_allowed; then
        for program in "$program_folder/corvane" "$program_folder/corvane-settings"; do
            [ -e "$program" ] && setcap -r "$program" 2>/dev/null || true
        done
        if [ -f "$corvane_icmp_dropin" ] && grep -q 'corvane-icmp' "$corvane_icmp_dropin"; then
            rm -f "$corvane_icmp_dropin"
            rmdir "$corvane_icmp_dropin_dir" 2>/dev/null || true
        fi
        echo "corvane: net.ipv4.ping_group_range ($range) lets group $corvane_user send ICMP echoes: no capability given"
        return 0
    fi
    for program in "$program_folder/corvane" "$program_folder/corvane-settings"; do
        if [ -e "$program" ]; then
            setcap cap_net_raw+ep "$program" ||
                echo "corvane: could not give $program the right to send ICMP echoes (setcap cap_net_raw+ep)" >&2
        fi
    done
    mkdir -p "$corvane_icmp_dropin_dir"
    cat >"$corvane_icmp_dropin" <<DROPIN
# corvane-icmp: written by the corvane package because net.ipv4.ping_group_range ($range)
# does not cover group $corvane_user; removed again once it does.
[Service]
CapabilityBoundingSet=CAP_NET_RAW
AmbientCapabilities=CAP_NET_RAW
DROPIN
    echo "corvane: net.ipv4.ping_group_range ($range) does not cover group $corvane_user: gave corvane and corvane-settings cap_net_raw for the ICMP echo"
}
