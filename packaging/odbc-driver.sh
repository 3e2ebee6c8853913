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

# Adds TDS 7.4, port 1433 and "encryption = request" at the top of [global], each only where [global]
# does not set it already. What an administrator set is kept when it is as strict or stricter (a
# later TDS version, "encryption = require" or "strict", any port); a weaker TDS version or
# "encryption = off" is commented out and replaced (corvane_unregister_driver restores it).
corvane_configure_freetds() {
    conf=$(corvane_freetds_conf)
    if [ -f "$conf" ] && grep -qF "$corvane_begin" "$conf"; then
        return 0
    fi
    mkdir -p "$(dirname "$conf")"
    [ -f "$conf" ] || : >"$conf"
    new="$conf.corvane-new"
    awk -v begin="$corvane_begin" -v end="$corvane_end" -v disabled="$corvane_disabled" '
        function key_of(text,    k) {
            k = tolower(text); sub(/^[ \t]+/, "", k); sub(/[ \t]*=.*/, "", k); gsub(/[ \t]+/, " ", k)
            return k
        }
        function value_of(text,    v) {
            if (index(text, "=") == 0) return ""
            v = tolower(substr(text, index(text, "=") + 1)); gsub(/^[ \t]+|[ \t]+$/, "", v)
            return v
        }
        # Whether a setting of [global] may stay as the administrator wrote it.
        function strong(k, v) {
            if (k == "tds version") return v ~ /^[0-9]+(\.[0-9]+)?$/ && v + 0 >= 7.4
            if (k == "encryption") return v == "request" || v == "require" || v == "strict"
            return k == "port"
        }
        function section_of(text,    name) {
            name = tolower(text); gsub(/[ \t]/, "", name)
            return name
        }
        function block() {
            print begin
            if (!kept["tds version"]) print "\ttds version = 7.4"
            if (!kept["port"]) print "\tport = 1433"
            if (!kept["encryption"]) print "\tencryption = request"
            print end
        }
        # First pass: what [global] already sets strongly enough.
        FNR == NR {
            if ($0 ~ /^[ \t]*\[/) { inglobal = (section_of($0) == "[global]"); next }
            if (inglobal && $0 !~ /^[ \t]*[;#]/) {
                k = key_of($0)
                if ((k == "tds version" || k == "port" || k == "encryption") && strong(k, value_of($0)))
                    kept[k] = 1
            }
            next
        }
        FNR == 1 { inglobal = 0 }
        /^[ \t]*\[/ {
            inglobal = (section_of($0) == "[global]")
            print
            if (inglobal && !done) { block(); done = 1 }
            next
        }
        inglobal && $0 !~ /^[ \t]*[;#]/ {
            k = key_of($0)
            if ((k == "tds version" || k == "port" || k == "encryption") && !strong(k, value_of($0))) {
                print disabled $0
                next
            }
        }
        { print }
        END { if (!done) { print "[global]"; block() } }
    ' "$conf" "$conf" >"$new"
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
