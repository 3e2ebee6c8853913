#!/usr/bin/env bash
# Builds the .deb from the test build and checks its control files, its layout and its maintainer
# scripts: the ODBC registration against a scratch configuration, that an existing registration
# and the operator's pictures are kept, and the capability step on a scratch copy of the program.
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
    fonts-liberation libcap2-bin libssl3; do
    check "Depends lists $package" grep -qx "$package" <<<"$depends"
done

# Layout: the program's folder; the operator's files are never the package's.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./opt/corvane/corvane ./opt/corvane/corvane-settings ./opt/corvane/corvane-reader-sim \
    ./opt/corvane/Users/ ./opt/corvane/share/register-odbc-driver ./opt/corvane/share/start-station \
    ./opt/corvane/share/header.jpg ./opt/corvane/share/nophoto.jpg \
    ./etc/xdg/autostart/corvane.desktop ./usr/lib/systemd/user/corvane.service; do
    check "the package holds $path" grep -qx -- "$path" <<<"$contents"
done
for path in ./opt/corvane/School.db ./opt/corvane/header.jpg ./opt/corvane/Users/nophoto.jpg; do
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
check "postinst gives the probe its capability" grep -q 'setcap cap_net_raw+ep' "$scratch/control/postinst"
check "the autostart entry is a conffile" grep -qx /etc/xdg/autostart/corvane.desktop "$scratch/control/conffiles"
unit="$scratch/data/usr/lib/systemd/user/corvane.service"
check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$unit"
check "the unit runs the station" grep -qx 'ExecStart=/opt/corvane/corvane' "$unit"
# The unit is sandboxed: the station holds the server password and the reader keys.
for line in NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/opt/corvane PrivateTmp=yes \
    ProtectHome=read-only UMask=0077; do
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

# postinst on a scratch copy of the folder: capability, pictures placed only where none are.
folder="$scratch/folder"
cp -a "$scratch/data/opt/corvane" "$folder"
printf 'operator banner' >"$folder/header.jpg"
sed "s|^    folder=\"/opt/corvane\"|    folder=\"$folder\"|" "$scratch/control/postinst" >"$scratch/postinst"
sed "s|/opt/corvane|$folder|g" "$scratch/control/prerm" >"$scratch/prerm"
rm -f "$ODBCSYSINI/odbcinst.ini"
cp "$scratch/freetds.conf.original" "$FREETDSCONF"
sh "$scratch/postinst" configure >"$scratch/postinst.log" 2>&1 || { cat "$scratch/postinst.log" >&2; fail "postinst failed"; }
check "postinst registered the driver" odbcinst -q -d -n "SQL Server"
[ "$(cat "$folder/header.jpg")" = "operator banner" ] || fail "postinst replaced the operator's header.jpg"
cmp -s "$folder/Users/nophoto.jpg" "$folder/share/nophoto.jpg" || fail "postinst did not place Users/nophoto.jpg"
if [ "$(id -u)" = 0 ] && command -v getcap >/dev/null; then
    getcap "$folder/corvane" | grep -q 'cap_net_raw' || fail "postinst did not give the program cap_net_raw"
    getcap "$folder/corvane-settings" | grep -q 'cap_net_raw' || fail "postinst did not give the settings tool cap_net_raw"
    sh "$scratch/prerm" remove
    [ -z "$(getcap "$folder/corvane")" ] || fail "prerm left the capability"
else
    echo "note: not root, the capability step was not checked"
fi
[ -f "$folder/header.jpg" ] && [ -f "$folder/Users/nophoto.jpg" ] || fail "prerm touched the operator's files"

echo "PASS: package $(basename "$deb")"
