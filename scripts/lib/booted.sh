# A clean Debian 12 root booted with systemd as its PID 1 under systemd-nspawn, as a gate PC boots.
# Source this file, then:
#   box_root_pristine DIR            the cached root made by mmdebstrap (made once, reused)
#   box_mount PRISTINE RUN           RUN/root: the pristine root under an overlay whose changes stay in RUN
#   box_boot RUN                     boot it (output in RUN/boot-N.log) and wait until systemd is running
#   in_box COMMAND...                run a command inside as root (all its namespaces, through nsenter)
#   box_reboot RUN                   reboot it from inside and wait until systemd is running again
#   box_stop                         power it off and wait for systemd-nspawn to end
#   box_unmount RUN                  unmount what box_mount mounted (RUN/upper keeps the box's changes)
# The machine has no D-Bus and no machined: the box is not registered and is reached by its PID.
# It shares this machine's network (apt inside reaches Debian's registry, the station the test's
# servers on 127.0.0.0/8).

# What the root holds besides Debian's required packages: systemd as PID 1 with logind and the user
# manager, and grim, the test's own camera.
BOX_PACKAGES=systemd,systemd-sysv,dbus,libpam-systemd,libnss-systemd,dbus-user-session,grim
BOX_CACHE=${CORVANE_BOX_CACHE:-/var/cache/corvane-install-test}
box_nspawn_pid=""
box_pid=""
box_boots=0

box_root_pristine() {
    local key dir
    key=$(printf '%s bookworm apt\n' "$BOX_PACKAGES" | sha256sum | cut -c1-12)
    dir="$BOX_CACHE/root-$key"
    if [ ! -f "$dir/etc/os-release" ]; then
        mkdir -p "$BOX_CACHE"
        rm -rf "$dir.new"
        local sources=()
        [ -f /etc/apt/sources.list.d/debian.sources ] && sources=(/etc/apt/sources.list.d/debian.sources)
        mmdebstrap --variant=apt --mode=root --include="$BOX_PACKAGES" bookworm "$dir.new" "${sources[@]}" \
            >"$BOX_CACHE/mmdebstrap.log" 2>&1 || { echo "mmdebstrap failed (see $BOX_CACHE/mmdebstrap.log)" >&2; return 1; }
        mv "$dir.new" "$dir"
    fi
    echo "$dir"
}

# An overlay rather than systemd-nspawn's --volatile=overlay: that one's upper layer is a tmpfs that
# ends with systemd-nspawn, and a reboot of the box ends systemd-nspawn.
box_mount() {
    local pristine="$1" run="$2"
    mkdir -p "$run/upper" "$run/work" "$run/root"
    mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$run/upper,workdir=$run/work" "$run/root"
}

box_unmount() {
    local run="$1"
    if mountpoint -q "$run/root"; then umount "$run/root"; fi
}

in_box() {
    nsenter -t "$box_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# The unified cgroup hierarchy and a BPF system-call filter for the box: with them DeviceAllow= is
# enforced inside (in the hybrid hierarchy it is accepted and not enforced).
box_boot() {
    local run="$1" deadline state
    box_boots=$((box_boots + 1))
    # Debian's packages, once downloaded, serve the next runs.
    mkdir -p "$BOX_CACHE/archives/partial"
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn -D "$run/root" --machine=corvane-gate \
        --register=no --keep-unit --system-call-filter=bpf --boot --console=read-only \
        --bind="$BOX_CACHE/archives:/var/cache/apt/archives" </dev/null >"$run/boot-$box_boots.log" 2>&1 &
    box_nspawn_pid=$!
    deadline=$((SECONDS + 60))
    box_pid=""
    until [ -n "$box_pid" ]; do
        local child
        for child in $(pgrep -P "$box_nspawn_pid" 2>/dev/null); do
            [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && box_pid=$child
        done
        kill -0 "$box_nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ] || {
            echo "the box did not boot (see $run/boot-$box_boots.log)" >&2
            return 1
        }
        [ -n "$box_pid" ] || sleep 0.1
    done
    until nsenter -t "$box_pid" -a test -S /run/systemd/private 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "systemd did not come up (see $run/boot-$box_boots.log)" >&2; return 1; }
        sleep 0.1
    done
    state=$(timeout 90 nsenter -t "$box_pid" -a systemctl is-system-running --wait 2>/dev/null) || true
    if [ "$state" != running ]; then
        echo "the box is $state, not running; failed units:" >&2
        in_box systemctl --failed --no-legend >&2 || true
        return 1
    fi
}

box_wait_ended() {
    local status=0
    wait "$box_nspawn_pid" || status=$?
    box_nspawn_pid=""
    box_pid=""
    return "$status"
}

box_reboot() {
    local run="$1" status=0
    in_box systemctl --no-block reboot
    # systemd-nspawn ends with 133 when its box reboots; it is started again as a boot loader would.
    box_wait_ended || status=$?
    [ "$status" -eq 133 ] || { echo "systemd-nspawn ended with $status after the reboot, not 133" >&2; return 1; }
    box_boot "$run"
}

box_stop() {
    [ -n "$box_nspawn_pid" ] || return 0
    if [ -n "$box_pid" ]; then
        in_box systemctl poweroff 2>/dev/null || kill -TERM "$box_pid" 2>/dev/null || true
    fi
    local deadline=$((SECONDS + 30))
    while kill -0 "$box_nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    kill -KILL "$box_nspawn_pid" 2>/dev/null || true
    box_wait_ended || true
}
