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
    # Serial and OSDP card readers are USB serial adapters, /dev/ttyUSB* and /dev/ttyACM*, which udev
    # gives to the group dialout.
    if getent group dialout >/dev/null && ! id -nG "$corvane_user" | tr ' ' '\n' | grep -qx dialout; then
        adduser --quiet "$corvane_user" dialout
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

corvane_sysctl_dropin=/etc/sysctl.d/60-corvane-ping.conf

# The probe sends its ICMP echoes through the kernel's unprivileged ping sockets, which
# net.ipv4.ping_group_range allows to a range of groups. Where the range leaves the station's group out,
# a sysctl.d drop-in widens it just enough to take the group in, now and at every boot. No program gets
# a file capability: any local user may run them, with environment variables of their choosing.
corvane_setup_icmp() {
    program_folder="$1"
    range_file="${CORVANE_PING_GROUP_RANGE:-/proc/sys/net/ipv4/ping_group_range}"
    # What older packages gave: file capabilities and the kiosk unit's ambient capability.
    for program in "$program_folder/corvane" "$program_folder/corvane-settings"; do
        if [ -e "$program" ] && command -v setcap >/dev/null 2>&1; then setcap -r "$program" 2>/dev/null || true; fi
    done
    if [ -f "$corvane_icmp_dropin" ] && grep -q 'corvane-icmp' "$corvane_icmp_dropin"; then
        rm -f "$corvane_icmp_dropin"
        rmdir "$corvane_icmp_dropin_dir" 2>/dev/null || true
    fi
    range=$(tr -s ' \t' ' ' <"$range_file" 2>/dev/null || true)
    if corvane_ping_sockets_allowed; then
        echo "corvane: net.ipv4.ping_group_range ($range) lets group $corvane_user send ICMP echoes: no change needed"
        return 0
    fi
    gid=$(getent group "$corvane_user" | cut -d: -f3)
    low=$gid high=$gid
    if read -r old_low old_high <"$range_file" 2>/dev/null && [ "$old_low" -le "$old_high" ] 2>/dev/null; then
        # The kernel holds one range: the groups it served keep being served.
        if [ "$old_low" -lt "$low" ]; then low=$old_low; fi
        if [ "$old_high" -gt "$high" ]; then high=$old_high; fi
    fi
    mkdir -p "${corvane_sysctl_dropin%/*}"
    cat >"$corvane_sysctl_dropin" <<DROPIN
# corvane-ping: written by the corvane package so that group $corvane_user (gid $gid) may send ICMP
# echoes without privilege; net.ipv4.ping_group_range was "$range". Removed on purge.
net.ipv4.ping_group_range = $low $high
DROPIN
    if printf '%s\t%s\n' "$low" "$high" >"$range_file" 2>/dev/null; then
        echo "corvane: net.ipv4.ping_group_range ($range) left group $corvane_user out: widened to $low $high (now, and at boot by $corvane_sysctl_dropin)"
    else
        echo "corvane: net.ipv4.ping_group_range ($range) leaves group $corvane_user out: $corvane_sysctl_dropin widens it to $low $high from the next boot (it could not be set now)" >&2
    fi
}
