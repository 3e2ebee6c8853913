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

# Everything inside the station folder is done as the station's user: that user may put links there
# at any moment, and root following one would hand root's rights to it. Root itself only makes the
# folder (in a parent only root may write) and gives it to the user.
corvane_as_station_user() {
    setpriv --reuid="$corvane_user" --regid="$corvane_user" --clear-groups -- "$@"
}

# A link where the station keeps a folder or a file is refused and left as it is, with a word saying so.
corvane_refuse_link() {
    if [ -L "$1" ]; then
        echo "corvane: $1 is a symbolic link (to $(readlink "$1")): refused, nothing was done through it and it was left as it is" >&2
        return 0
    fi
    return 1
}

# Copies $1 (root's, possibly readable by root only) to $2 in the station folder as the station's user,
# only where $2 is absent: root reads, the station's user creates. $3 is the new file's mode.
corvane_copy_in() {
    corvane_as_station_user sh -c '
        [ -L "$1" ] && { echo "corvane: $1 is a symbolic link (to $(readlink "$1")): refused, nothing was written through it" >&2; exit 0; }
        [ -e "$1" ] && exit 0
        set -C
        umask 077
        cat >"$1" && chmod "$2" "$1"
    ' sh "$2" "$3" <"$1" || echo "corvane: could not copy $1 to $2" >&2
}

# The station folder belongs to the station's user, who must read and write School.db (SQLite keeps
# its journal beside it). An older station kept its files in the program's folder: they are copied,
# never moved, and only into a station folder that has no settings yet.
corvane_prepare_station() {
    program_folder="$1"
    station="$2"
    # The folder itself sits in a parent only root may change (a link there is root's own doing).
    mkdir -p "$station"
    chown "$corvane_user:$corvane_user" "$station"
    chmod 0750 "$station"
    if ! corvane_refuse_link "$station/Users"; then
        corvane_as_station_user sh -c 'mkdir -p "$1" && chmod 0750 "$1"' sh "$station/Users" ||
            echo "corvane: could not make $station/Users" >&2
    fi
    if [ ! -e "$station/School.db" ] && [ ! -L "$station/School.db" ] && [ -f "$program_folder/School.db" ]; then
        corvane_copy_in "$program_folder/School.db" "$station/School.db" 0600
        [ ! -f "$program_folder/header.jpg" ] || corvane_copy_in "$program_folder/header.jpg" "$station/header.jpg" 0640
        if [ -d "$program_folder/Users" ]; then
            for photo in "$program_folder"/Users/*; do
                [ -f "$photo" ] || continue
                corvane_copy_in "$photo" "$station/Users/${photo##*/}" 0640
            done
        fi
        echo "corvane: copied School.db, header.jpg and Users/ from $program_folder to $station (the originals stay)"
    fi
    # Placeholders only where the school has not put pictures of its own; never overwritten.
    corvane_copy_in "$program_folder/share/header.jpg" "$station/header.jpg" 0640
    corvane_refuse_link "$station/Users" ||
        corvane_copy_in "$program_folder/share/nophoto.jpg" "$station/Users/nophoto.jpg" 0640
    for file in "$station/School.db" "$station/School.db-journal"; do
        if corvane_refuse_link "$file" || [ ! -f "$file" ]; then continue; fi
        # A file root left there (an older package, a copy made as root) is the one thing root hands
        # over: never through a symbolic link (chown -h), and only a file with no other name, since
        # the station's user may not hard-link root's files (fs.protected_hardlinks).
        if [ "$(stat -c %u:%h "$file")" = 0:1 ]; then
            chown -h "$corvane_user:$corvane_user" "$file"
        fi
        corvane_as_station_user sh -c '[ -L "$1" ] || chmod 0600 "$1"' sh "$file" ||
            echo "corvane: could not make $file readable by its owner only" >&2
    done
    return 0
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
