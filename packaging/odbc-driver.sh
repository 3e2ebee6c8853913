# The ODBC driver the station connects through: FreeTDS, registered as "SQL Server", speaking TDS 7.4
# and asking for an encrypted login (FreeTDS "encryption = request"). Older protocol versions send
# the password almost in clear, so they are switched off in FreeTDS's [global] section.
# ODBCSYSINI (the folder of odbcinst.ini) and FREETDSCONF (the freetds.conf file) are honoured, so
# the same steps can run against a scratch configuration.
corvane_driver_name="SQL Server"
corvane_driver_tag="(registered by Corvane)"
corvane_begin="# >>> corvane: settings for the ODBC driver \"SQL Server\""
corvane_end="# <<< corvane"
corvane_disabled="; disabled by corvane: "

corvane_freetds_conf() {
    echo "${FREETDSCONF:-/etc/freetds/freetds.conf}"
}

corvane_find_tds_library() {
    for candidate in /usr/lib/*/odbc/libtdsodbc.so /usr/lib/odbc/libtdsodbc.so /usr/lib64/libtdsodbc.so; do
        if [ -e "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

corvane_register_driver() {
    if odbcinst -q -d -n "$corvane_driver_name" >/dev/null 2>&1; then
        echo "The ODBC driver \"$corvane_driver_name\" is registered already; it was left as it is."
    else
        library=$(corvane_find_tds_library) || {
            echo "FreeTDS (libtdsodbc.so, package tdsodbc) was not found: the ODBC driver \"$corvane_driver_name\" was not registered." >&2
            return 1
        }
        template=$(mktemp)
        cat >"$template" <<TEMPLATE
[$corvane_driver_name]
Description=FreeTDS for Microsoft SQL Server $corvane_driver_tag
Driver=$library
TDS_Version=7.4
Port=1433
Encryption=request
TEMPLATE
        if ! odbcinst -i -d -f "$template" >/dev/null; then
            rm -f "$template"
            echo "The ODBC driver \"$corvane_driver_name\" could not be registered (odbcinst failed)." >&2
            return 1
        fi
        rm -f "$template"
        echo "Registered FreeTDS as the ODBC driver \"$corvane_driver_name\"."
    fi
    corvane_configure_freetds
}

# Puts TDS 7.4, port 1433 and "encryption = request" at the top of [global]; lines of [global] that
# set these differently are commented out (and restored by corvane_unregister_driver).
corvane_configure_freetds() {
    conf=$(corvane_freetds_conf)
    if [ -f "$conf" ] && grep -qF "$corvane_begin" "$conf"; then
        return 0
    fi
    mkdir -p "$(dirname "$conf")"
    [ -f "$conf" ] || : >"$conf"
    new="$conf.corvane-new"
    awk -v begin="$corvane_begin" -v end="$corvane_end" -v disabled="$corvane_disabled" '
        function block() {
            print begin
            print "\ttds version = 7.4"
            print "\tport = 1433"
            print "\tencryption = request"
            print end
        }
        /^[ \t]*\[/ {
            section = tolower($0); gsub(/[ \t]/, "", section)
            inglobal = (section == "[global]")
            print
            if (inglobal && !done) { block(); done = 1 }
            next
        }
        inglobal {
            line = tolower($0); sub(/^[ \t]+/, "", line); sub(/[ \t]*=.*/, "", line); gsub(/[ \t]+/, " ", line)
            if (line == "tds version" || line == "port" || line == "encryption") { print disabled $0; next }
        }
        { print }
        END { if (!done) { print "[global]"; block() } }
    ' "$conf" >"$new"
    cat "$new" >"$conf"
    rm -f "$new"
}

corvane_unregister_driver() {
    if odbcinst -q -d -n "$corvane_driver_name" 2>/dev/null | grep -qF "$corvane_driver_tag"; then
        odbcinst -u -d -n "$corvane_driver_name" >/dev/null 2>&1 || true
    fi
    conf=$(corvane_freetds_conf)
    if [ -f "$conf" ] && grep -qF "$corvane_begin" "$conf"; then
        new="$conf.corvane-new"
        awk -v begin="$corvane_begin" -v end="$corvane_end" -v disabled="$corvane_disabled" '
            $0 == begin { skip = 1; next }
            skip && $0 == end { skip = 0; next }
            skip { next }
            index($0, disabled) == 1 { print substr($0, length(disabled) + 1); next }
            { print }
        ' "$conf" >"$new"
        cat "$new" >"$conf"
        rm -f "$new"
    fi
}
