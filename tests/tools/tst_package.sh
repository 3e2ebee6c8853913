#!/usr/bin/env bash
# Builds the .deb from the test build and checks its control files, its layout and its maintainer
# scripts: the ODBC registration against a scratch configuration, that an existing registration and
# an administrator's stricter FreeTDS lines are kept, and (as root, in a private mount namespace with
# /etc overlaid, so the machine's own /etc stays as it is) the station's user, its folder, the
# conditional capability and the kiosk unit's enabling.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; }

build="${CORVANE_BINARY_DIR:?CORVANE_BINARY_DIR is not set}"
for tool in cpack dpkg-deb odbcinst; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"
for program in corvane tools/settings/corvane-settings tools/reader-sim/corvane-reader-sim; do
    [ -x "$build/$program" ] || [ -x "$build/src/app/$program" ] || fail "$program is not built in $build"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack did not make the package"; }
deb=$(ls "$scratch"/out/corvane_*.deb)

# Control: name and every runtime dependency.
info=$(dpkg-deb -f "$deb" Package Depends)
check "package name" grep -qx "Package: corvane" <<<"$info"
depends=$(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' '\n')
for package in libqt6widgets6 libqt6sql6 libqt6sql6-sqlite libqt6sql6-odbc libqt6network6 unixodbc tdsodbc \
    fonts-liberation libcap2-bin libssl3 libsodium23 adduser cage xwayland qt6-wayland; do
    check "Depends lists $package" grep -qx "$package" <<<"$depends"
done

# Layout: the program's folder; the operator's files are never the package's.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./opt/corvane/corvane ./opt/corvane/corvane-settings ./opt/corvane/corvane-reader-sim \
    ./opt/corvane/Users/ ./opt/corvane/share/register-odbc-driver ./opt/corvane/share/start-station \
    ./opt/corvane/share/start-kiosk ./opt/corvane/share/setup-station ./opt/corvane/share/install.md \
    ./opt/corvane/share/header.jpg ./opt/corvane/share/nophoto.jpg \
    ./etc/xdg/autostart/corvane.desktop ./usr/lib/systemd/user/corvane.service \
    ./usr/lib/systemd/system/corvane-kiosk.service; do
    check "the package holds $path" grep -qx -- "$path" <<<"$contents"
done
for path in ./opt/corvane/School.db ./opt/corvane/header.jpg ./opt/corvane/Users/nophoto.jpg ./var/lib/corvane/ \
    ./var/lib/corvane/School.db; do
    if grep -qx -- "$path" <<<"$contents"; then fail "the package must not own $path"; fi
done

dpkg-deb -e "$deb" "$scratch/control"
dpkg-deb -x "$deb" "$scratch/data"
for script in postinst prerm postrm; do
    check "$script is executable" test -x "$scratch/control/$script"
    check "$script is valid sh" sh -n "$scratch/control/$script"
done
check "postinst works on /opt/corvane" grep -q 'folder="/opt/corvane"' "$scratch/control/postinst"
check "postinst registers the driver" grep -q 'share/register-odbc-driver' "$scratch/control/postinst"
check "postinst sets up the station" grep -q 'share/setup-station' "$scratch/control/postinst"
check "the autostart entry is a conffile" grep -qx /etc/xdg/autostart/corvane.desktop "$scratch/control/conffiles"
unit="$scratch/data/usr/lib/systemd/user/corvane.service"
check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$unit"
check "the unit runs the station" grep -qx 'ExecStart=/opt/corvane/corvane' "$unit"
check "the user unit names the station folder" grep -qx 'Environment=CORVANE_FOLDER=/var/lib/corvane' "$unit"
kiosk="$scratch/data/usr/lib/systemd/system/corvane-kiosk.service"
for line in 'User=corvane' 'Group=corvane' 'SupplementaryGroups=dialout' 'PAMName=login' 'TTYPath=/dev/tty1' \
    'Conflicts=getty@tty1.service' 'Wants=network-online.target' 'Restart=on-failure' \
    'ExecStart=/opt/corvane/share/start-kiosk' \
    'Environment=CORVANE_FOLDER=/var/lib/corvane' 'Environment=CORVANE_KIOSK_OUTPUTS=extend' \
    'NoNewPrivileges=yes' 'ProtectSystem=strict' \
    'ReadWritePaths=/var/lib/corvane' 'ProtectHome=yes' 'PrivateTmp=yes' 'MemoryMax=512M' \
    'SystemCallFilter=@system-service' 'SystemCallErrorNumber=EPERM' 'ProtectProc=invisible' 'ProcSubset=pid' \
    'WantedBy=graphical.target'; do
    check "the kiosk unit has $line" grep -qx -- "$line" "$kiosk"
done
check "the kiosk unit starts after the network" grep -q '^After=.*network-online.target' "$kiosk"
# Its device policy stays open: cage needs the console and the input devices, and the station the USB
# serial readers whenever they are plugged in.
if grep -qE '^(DeviceAllow|DevicePolicy|PrivateDevices|ProtectClock)=' "$kiosk"; then
    fail "the kiosk unit closes its device policy"
fi
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$kiosk" 2>&1 | grep -v -e 'start-kiosk' -e 'Unit.*not found' \
        -e 'bus' >"$scratch/verify.log" || true
    if grep -qi 'unknown\|invalid\|failed to parse' "$scratch/verify.log"; then
        cat "$scratch/verify.log" >&2
        fail "systemd-analyze finds faults in the kiosk unit"
    fi
fi
check "start-kiosk is valid sh" sh -n "$scratch/data/opt/corvane/share/start-kiosk"
check "start-kiosk runs cage" grep -q '^cage ' "$scratch/data/opt/corvane/share/start-kiosk"
check "start-kiosk runs the station on its folder" grep -q '"/opt/corvane/corvane" --folder' \
    "$scratch/data/opt/corvane/share/start-kiosk"
# cage's output mode as start-kiosk passes it, with a stand-in cage that only notes its arguments.
mkdir -p "$scratch/fake-cage/bin" "$scratch/fake-cage/run"
printf '#!/bin/sh\necho "$@" >"%s"\n' "$scratch/fake-cage/args" >"$scratch/fake-cage/bin/cage"
chmod +x "$scratch/fake-cage/bin/cage"
for case in "=extend" "last=last" "both=extend"; do
    given=${case%%=*} expected=${case#*=}
    PATH="$scratch/fake-cage/bin:$PATH" RUNTIME_DIRECTORY="$scratch/fake-cage/run" CORVANE_KIOSK_OUTPUTS="$given" \
        sh "$scratch/data/opt/corvane/share/start-kiosk" >/dev/null 2>&1 || true
    check "start-kiosk gives cage -m $expected for CORVANE_KIOSK_OUTPUTS=\"$given\"" \
        grep -q -- "^-d -s -m $expected -- " "$scratch/fake-cage/args"
    rm -f "$scratch/fake-cage/args"
done
check "setup-station is valid sh" sh -n "$scratch/data/opt/corvane/share/setup-station"
# The unit is sandboxed: the station holds the server password and the reader keys.
for line in NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/var/lib/corvane PrivateTmp=yes \
    ProtectHome=read-only UMask=0077 ProtectClock=yes 'DeviceAllow=char-ttyUSB rw' 'DeviceAllow=char-ttyACM rw'; do
    check "the unit sets $line" grep -qx "$line" "$unit"
done
check "the unit bounds its memory" grep -qE '^MemoryMax=[0-9]+[KMG]?$' "$unit"
if command -v systemd-analyze >/dev/null; then
    # Checked as the user manager would load it; the copy points at the package's own tree so that
    # the program it starts exists (verify cannot take --root together with --user).
    export XDG_RUNTIME_DIR="$scratch/runtime"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$scratch/verify"
    sed "s|/opt/corvane|$scratch/data/opt/corvane|g" "$unit" >"$scratch/verify/corvane.service"
    systemd-analyze verify --user "$scratch/verify/corvane.service" >"$scratch/verify.log" 2>&1 ||
        { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify refused the unit"; }
    # No running systemd is needed for the exposure score of the file itself.
    systemd-analyze security --offline=true --user "$unit" >"$scratch/security.log" 2>&1 ||
        { cat "$scratch/security.log" >&2; fail "systemd-analyze security failed"; }
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$scratch/security.log")
    [ -n "$score" ] || { cat "$scratch/security.log" >&2; fail "no exposure score"; }
    echo "note: systemd-analyze security exposure of corvane.service: $score"
    awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || fail "the unit's exposure $score is above 3.0"
else
    echo "note: systemd-analyze is not installed, the unit was not verified"
fi
if command -v systemd-analyze >/dev/null; then
    systemd-analyze security --offline=true "$kiosk" >"$scratch/kiosk-security.log" 2>&1 ||
        { cat "$scratch/kiosk-security.log" >&2; fail "systemd-analyze security failed on the kiosk unit"; }
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$scratch/kiosk-security.log")
    [ -n "$score" ] || { cat "$scratch/kiosk-security.log" >&2; fail "no exposure score for the kiosk unit"; }
    echo "note: systemd-analyze security exposure of corvane-kiosk.service: $score"
    # The kiosk keeps a console session, the screen, the input devices and the network.
    awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || fail "the kiosk unit's exposure $score is above 3.0"
fi
check "autostart runs the launcher" grep -qx 'Exec=/opt/corvane/share/start-station' \
    "$scratch/data/etc/xdg/autostart/corvane.desktop"
for picture in header nophoto; do
    magic=$(od -An -tx1 -N3 "$scratch/data/opt/corvane/share/$picture.jpg" | tr -d ' ')
    [ "$magic" = "ffd8ff" ] || fail "$picture.jpg is not a JPEG file"
done

# Driver registration against a scratch unixODBC and FreeTDS configuration.
register="$scratch/data/opt/corvane/share/register-odbc-driver"
export ODBCSYSINI="$scratch/odbc" FREETDSCONF="$scratch/freetds.conf"
mkdir -p "$ODBCSYSINI"
cat >"$FREETDSCONF" <<'CONF'
[global]
	tds version = auto
;	connect timeout = 10

[egServer73]
	host = ntmachine.domain.com
	port = 1433
	tds version = 7.3
CONF
cp "$FREETDSCONF" "$scratch/freetds.conf.original"

"$register" >"$scratch/register.log" 2>&1 || { cat "$scratch/register.log" >&2; fail "register-odbc-driver failed"; }
entry=$(odbcinst -q -d -n "SQL Server") || fail "\"SQL Server\" is not registered"
check "the driver is FreeTDS" grep -q '^Driver=.*libtdsodbc\.so$' <<<"$entry"
check "TDS 7.4" grep -qx 'TDS_Version=7.4' <<<"$entry"
check "port 1433" grep -qx 'Port=1433' <<<"$entry"
check "encrypted login requested" grep -qx 'Encryption=request' <<<"$entry"
global=$(awk '/^\[/{g=($0=="[global]")} g' "$FREETDSCONF")
active=$(grep -v '^[[:space:]]*[;#]' <<<"$global" | sed 's/^[[:space:]]*//')
check "freetds [global] uses TDS 7.4" grep -qx 'tds version = 7.4' <<<"$active"
check "freetds [global] asks for encryption" grep -qx 'encryption = request' <<<"$active"
check "freetds [global] uses port 1433" grep -qx 'port = 1433' <<<"$active"
[ "$(grep -c '^tds version' <<<"$active")" = 1 ] || fail "another TDS version stays active in [global]"
check "server sections are untouched" grep -q $'^\ttds version = 7.3$' "$FREETDSCONF"

# Running it again changes nothing.
cp "$ODBCSYSINI/odbcinst.ini" "$scratch/odbcinst.first"
cp "$FREETDSCONF" "$scratch/freetds.first"
"$register" >/dev/null
cmp -s "$ODBCSYSINI/odbcinst.ini" "$scratch/odbcinst.first" || fail "a second run changed odbcinst.ini"
cmp -s "$FREETDSCONF" "$scratch/freetds.first" || fail "a second run changed freetds.conf"

# Purge takes back exactly what was added.
sh "$scratch/control/postrm" purge
if odbcinst -q -d -n "SQL Server" >/dev/null 2>&1; then fail "purge left the registration"; fi
cmp -s "$FREETDSCONF" "$scratch/freetds.conf.original" || fail "purge did not restore freetds.conf"

# A registration of that name made by someone else is kept, on install and on purge.
cat >"$ODBCSYSINI/odbcinst.ini" <<'INI'
[SQL Server]
Description=The site's own driver
Driver=/usr/lib/site/libsite.so
INI
cp "$ODBCSYSINI/odbcinst.ini" "$scratch/odbcinst.site"
"$register" >"$scratch/register.log" 2>&1
check "says it kept the registration" grep -q 'left as it is' "$scratch/register.log"
cmp -s "$ODBCSYSINI/odbcinst.ini" "$scratch/odbcinst.site" || fail "an existing registration was changed"
sh "$scratch/control/postrm" purge
cmp -s "$ODBCSYSINI/odbcinst.ini" "$scratch/odbcinst.site" || fail "purge removed someone else's registration"

# An administrator's stricter [global] lines stay as written; only what is missing is added, and a
# weaker TDS version still goes.
rm -f "$ODBCSYSINI/odbcinst.ini"
cat >"$FREETDSCONF" <<'CONF'
[global]
	tds version = 8.0
	encryption = require
	port = 2433

[egServer50]
	tds version = 5.0
CONF
cp "$FREETDSCONF" "$scratch/freetds.strict"
"$register" >/dev/null
global=$(awk '/^\[/{g=($0=="[global]")} g' "$FREETDSCONF")
active=$(grep -v '^[[:space:]]*[;#]' <<<"$global" | sed 's/^[[:space:]]*//')
for line in 'tds version = 8.0' 'encryption = require' 'port = 2433'; do
    check "the administrator's \"$line\" stays" grep -qx "$line" <<<"$active"
done
[ "$(grep -c -e '^tds version' -e '^encryption' -e '^port' <<<"$active")" = 3 ] ||
    fail "lines were added beside the administrator's stricter ones: $active"
sh "$scratch/control/postrm" purge
cmp -s "$FREETDSCONF" "$scratch/freetds.strict" || fail "purge changed the administrator's freetds.conf"
cat >"$FREETDSCONF" <<'CONF'
[global]
	tds version = 7.2
	encryption = require
CONF
"$register" >/dev/null
active=$(awk '/^\[/{g=($0=="[global]")} g' "$FREETDSCONF" | grep -v '^[[:space:]]*[;#]' | sed 's/^[[:space:]]*//')
check "a weaker TDS version is replaced" grep -qx 'tds version = 7.4' <<<"$active"
if grep -qx 'tds version = 7.2' <<<"$active"; then fail "TDS 7.2 stays active"; fi
check "encryption = require stays" grep -qx 'encryption = require' <<<"$active"
if grep -qx 'encryption = request' <<<"$active"; then fail "encryption was weakened to request"; fi
sh "$scratch/control/postrm" purge
rm -f "$ODBCSYSINI/odbcinst.ini"
cp "$scratch/freetds.conf.original" "$FREETDSCONF"

# The maintainer scripts on scratch copies of both folders. Users, groups and systemd's links are
# made for real, in /etc overlaid inside a private mount namespace.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v adduser >/dev/null ||
    ! command -v getcap >/dev/null || ! command -v inotifywait >/dev/null || ! command -v setpriv >/dev/null; then
    echo "note: not root (or no unshare, adduser, getcap, inotifywait, setpriv): the station user, folder and ICMP steps were not checked"
    echo "PASS: package $(basename "$deb")"
    exit 0
fi
folder="$scratch/opt/corvane"
station="$scratch/var/lib/corvane"
# As /var/lib is: the station's user, who does the work inside its folder, must reach it.
chmod 0755 "$scratch"
mkdir -p "$scratch/opt" "$scratch/var/lib"
cp -a "$scratch/data/opt/corvane" "$folder"
for script in postinst prerm postrm; do
    sed -e "s|/opt/corvane|$folder|g" -e "s|/var/lib/corvane|$station|g" "$scratch/control/$script" >"$scratch/$script"
done
for script in setup-station start-kiosk; do
    sed -i -e "s|/opt/corvane|$folder|g" -e "s|/var/lib/corvane|$station|g" "$folder/share/$script"
done
cat >"$scratch/maintainer.sh" <<'INNER'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; }
overlay() {
    mkdir -p "$scratch/overlay/$2/upper" "$scratch/overlay/$2/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/overlay/$2/upper,workdir=$scratch/overlay/$2/work" "$1"
}
overlay /etc etc
overlay /usr/lib/systemd/system units
overlay /var/lib var-lib
# A running systemd must not be asked to reload for the scratch unit.
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
mode() { stat -c '%U:%G %a' "$1"; }
cp "$scratch/data/usr/lib/systemd/system/corvane-kiosk.service" /usr/lib/systemd/system/
rm -f /etc/systemd/system/display-manager.service /etc/X11/default-display-manager
dropin=/etc/systemd/system/corvane-kiosk.service.d/corvane-icmp.conf

# A school upgrading from the station that kept its files beside the program: a root-owned,
# owner-only School.db the station's user could not read, and a photo of its own.
printf 'old settings' >"$folder/School.db"
chmod 0600 "$folder/School.db"
printf 'a photo' >"$folder/Users/4711.jpg"

# The system's ping sockets do not cover the group: a sysctl drop-in widens the range to take the
# group in, and no program gets a file capability (any local user may run them).
printf '1\t0\n' >"$scratch/range"
sysctl_dropin=/etc/sysctl.d/60-corvane-ping.conf
# What an older package left: a file capability and the kiosk unit's ambient capability.
setcap cap_net_raw+ep "$folder/corvane"
mkdir -p "${dropin%/*}"
printf '# corvane-icmp\n[Service]\nAmbientCapabilities=CAP_NET_RAW\n' >"$dropin"
# As dpkg runs them (deb-systemd-helper refuses to run otherwise).
export DPKG_MAINTSCRIPT_PACKAGE=corvane DPKG_MAINTSCRIPT_NAME=postinst
export CORVANE_PING_GROUP_RANGE="$scratch/range" ODBCSYSINI FREETDSCONF
sh "$scratch/postinst" configure "" >"$scratch/postinst.log" 2>&1 || { cat "$scratch/postinst.log" >&2; fail "postinst failed"; }
check "the user corvane exists" getent passwd corvane >/dev/null
check "the group corvane exists" getent group corvane >/dev/null
[ "$(getent passwd corvane | cut -d: -f6)" = "$station" ] || fail "corvane's home is not the station folder"
[ "$(getent passwd corvane | cut -d: -f7)" = /usr/sbin/nologin ] || fail "corvane can log in"
[ "$(id -u corvane)" -lt 1000 ] || fail "corvane is not a system user"
if getent group dialout >/dev/null; then
    id -nG corvane | tr ' ' '\n' | grep -qx dialout || fail "corvane is not in the group dialout (USB serial readers)"
fi
[ "$(mode "$station")" = "corvane:corvane 750" ] || fail "station folder: $(mode "$station")"
[ "$(mode "$station/Users")" = "corvane:corvane 750" ] || fail "Users/: $(mode "$station/Users")"
[ "$(mode "$station/School.db")" = "corvane:corvane 600" ] || fail "School.db: $(mode "$station/School.db")"
[ "$(cat "$station/School.db")" = "old settings" ] || fail "the old settings were not copied"
[ "$(cat "$station/Users/4711.jpg")" = "a photo" ] || fail "the old photo was not copied"
[ -f "$folder/School.db" ] && [ -f "$folder/Users/4711.jpg" ] || fail "the old files were moved, not copied"
cmp -s "$station/header.jpg" "$folder/share/header.jpg" || fail "no placeholder header.jpg"
cmp -s "$station/Users/nophoto.jpg" "$folder/share/nophoto.jpg" || fail "no placeholder nophoto.jpg"
gid=$(getent group corvane | cut -d: -f3)
for program in corvane corvane-settings corvane-reader-sim; do
    [ -z "$(getcap "$folder/$program")" ] || fail "$program has a file capability: $(getcap "$folder/$program")"
done
[ ! -e "$dropin" ] || fail "the kiosk unit's ambient capability stays"
check "the sysctl drop-in takes the group in" grep -qx "net.ipv4.ping_group_range = $gid $gid" "$sysctl_dropin"
[ "$(cat "$scratch/range")" = "$gid"$'\t'"$gid" ] || fail "the range was not widened now: $(cat "$scratch/range")"
check "postinst says it widened the range" grep -q "left group corvane out: widened to $gid $gid" "$scratch/postinst.log"
check "no desktop: the kiosk unit is enabled" test -L /etc/systemd/system/graphical.target.wants/corvane-kiosk.service
check "postinst says the kiosk starts at the next boot" grep -q 'next boot' "$scratch/postinst.log"
check "the driver is registered" odbcinst -q -d -n "SQL Server" >/dev/null

# Run again (an upgrade) after the school changed things: nothing of the school's is replaced; a range
# that covers the group already is left alone. A School.db root wrote is handed to the station's user.
printf 'school banner' >"$station/header.jpg"
printf 'new settings' >"$station/School.db"
printf '0\t2147483647\n' >"$scratch/range"
sh "$scratch/prerm" upgrade
sh "$scratch/postinst" configure 0.1.0 >"$scratch/postinst.log" 2>&1 || { cat "$scratch/postinst.log" >&2; fail "postinst (upgrade) failed"; }
[ "$(cat "$station/header.jpg")" = "school banner" ] || fail "the upgrade replaced the school's header.jpg"
[ "$(cat "$station/School.db")" = "new settings" ] || fail "the upgrade replaced School.db"
[ "$(mode "$station/School.db")" = "corvane:corvane 600" ] || fail "School.db after the upgrade: $(mode "$station/School.db")"
[ "$(cat "$scratch/range")" = $'0\t2147483647' ] || fail "a range covering the group was changed"
check "postinst says no change is needed" grep -q 'no change needed' "$scratch/postinst.log"
check "the upgrade keeps the kiosk unit enabled" test -L /etc/systemd/system/graphical.target.wants/corvane-kiosk.service

# The station's user plants links where root works: Users/ to a folder of root's, School.db-journal
# and School.db to files of root's. postinst says what it refused, and nothing outside the folder
# changes: not its owner, not its mode, not its contents.
outside="$scratch/outside"
mkdir -m 0755 "$outside"
printf 'root only' >"$outside/secret"
chmod 0644 "$outside/secret"
printf 'another database' >"$outside/other.db"
chmod 0644 "$outside/other.db"
fingerprint() { (cd "$outside" && find . -printf '%p %U:%G %m %s\n' | sort && cat secret other.db | sha256sum); }
before=$(fingerprint)
mv "$station/Users" "$station/Users.aside"
mv "$station/School.db" "$station/School.db.aside"
setpriv --reuid=corvane --regid=corvane --clear-groups ln -s "$outside" "$station/Users"
setpriv --reuid=corvane --regid=corvane --clear-groups ln -s "$outside/secret" "$station/School.db-journal"
setpriv --reuid=corvane --regid=corvane --clear-groups ln -s "$outside/other.db" "$station/School.db"
sh "$scratch/postinst" configure 0.1.0 >"$scratch/postinst.log" 2>&1 || { cat "$scratch/postinst.log" >&2; fail "postinst (planted links) failed"; }
[ "$(fingerprint)" = "$before" ] || fail "postinst changed what the planted links point at: $(fingerprint)"
for link in Users School.db-journal School.db; do
    check "postinst says it refused $link" grep -q "$station/$link is a symbolic link (to .*): refused" "$scratch/postinst.log"
    check "the planted $link was left as it is" test -L "$station/$link"
done
rm "$station/Users" "$station/School.db-journal" "$station/School.db"
mv "$station/Users.aside" "$station/Users"
mv "$station/School.db.aside" "$station/School.db"

# Purge: the unit's links go, the school's data and the user stay unless asked.
sh "$scratch/prerm" remove
sh "$scratch/postrm" remove
sh "$scratch/postrm" purge >"$scratch/postrm.log"
[ ! -e /etc/systemd/system/graphical.target.wants/corvane-kiosk.service ] || fail "purge left the kiosk unit enabled"
[ ! -e "$sysctl_dropin" ] || fail "purge left the sysctl drop-in"
[ "$(cat "$station/School.db")" = "new settings" ] || fail "purge removed School.db"
[ -f "$station/Users/4711.jpg" ] || fail "purge removed the photos"
check "purge says where the data stays" grep -q "stay in $station" "$scratch/postrm.log"
CORVANE_PURGE_DATA=yes sh "$scratch/postrm" purge >/dev/null
[ ! -e "$station" ] || fail "CORVANE_PURGE_DATA=yes left the station folder"

# A machine with a desktop: the kiosk unit stays off at the first installation. The station's user
# races postinst: the moment Users/ appears, postinst is stopped, Users/ is swapped for a link to a
# folder of root's, and postinst goes on. Whoever wins, the folder outside stays as it was.
userdel corvane 2>/dev/null || true
groupdel corvane 2>/dev/null || true
ln -s /dev/null /etc/systemd/system/display-manager.service
mkdir -p "$station"
before=$(fingerprint)
coproc watcher { exec inotifywait -m -e create --format '%f' "$station" 2>&1; }
while read -r line <&"${watcher[0]}"; do [ "$line" != "Watches established." ] || break; done
# postinst runs in a session of its own, so that it can be stopped whole; a marker says it is done.
setsid sh -c 'sh "$1" configure "" >"$2" 2>&1; status=$?; touch "$3"; exit $status' sh "$scratch/postinst" \
    "$scratch/postinst.log" "$station/.postinst-done" &
installer=$!
while read -r name <&"${watcher[0]}"; do
    case "$name" in
    Users)
        kill -STOP -- "-$installer" 2>/dev/null || true
        mv "$station/Users" "$station/Users.raced" && ln -s "$outside" "$station/Users"
        kill -CONT -- "-$installer" 2>/dev/null || true
        ;;
    .postinst-done) break ;;
    esac
done
kill "$watcher_PID" 2>/dev/null || true
wait "$installer" || { cat "$scratch/postinst.log" >&2; fail "postinst (desktop, raced) failed"; }
[ "$(fingerprint)" = "$before" ] || fail "the racing swap of Users/ got root to change $outside: $(fingerprint)"
if [ -L "$station/Users" ]; then
    check "postinst says what it did not do through the swapped Users/" \
        grep -q -e "$station/Users is a symbolic link (to .*): refused" -e "could not copy .* to $station/Users/" \
        "$scratch/postinst.log"
    echo "note: Users/ was swapped for a link during postinst, which said: $(grep -m1 "$station/Users" "$scratch/postinst.log")"
else
    echo "note: postinst was past Users/ before the swap"
fi
[ ! -e /etc/systemd/system/graphical.target.wants/corvane-kiosk.service ] || fail "the kiosk unit was enabled beside a desktop"
check "postinst says the desktop starts the station" grep -q 'desktop session' "$scratch/postinst.log"
INNER
had_user=no
getent passwd corvane >/dev/null && had_user=yes
scratch="$scratch" folder="$folder" station="$station" unshare --mount --propagation private \
    bash "$scratch/maintainer.sh" || fail "the maintainer scripts misbehaved (see above)"
if [ "$had_user" = no ] && getent passwd corvane >/dev/null; then fail "the test changed the machine's /etc"; fi

echo "PASS: package $(basename "$deb")"
