# A throwaway PostgreSQL cluster standing in for the central SQL Server, reached through ODBC under
# the driver name "SQL Server". Source this file, then:
#   central_start DIR ADDRESS     create (first time) and start the cluster in DIR, listening on ADDRESS
#   central_sql DIR SQL           run SQL as the superuser on the central database
#   central_stop DIR              stop it (the cluster stays for central_start)
#   central_odbc DIR              write DIR/odbc/odbcinst.ini and export ODBCSYSINI/ODBCINI
#   central_fingerprint DIR       the SHA-256 fingerprint of the certificate the TDS server presents
# The station logs in as CENTRAL_LOGIN with CENTRAL_PASSWORD on database CENTRAL_DATABASE.
# With CENTRAL_TDS_SERVER naming the corvane-tds-server program, the school's path is taken:
# central_start also starts it on ADDRESS port 1433 in front of PostgreSQL (then on port 5432),
# central_stop stops both, and central_odbc registers FreeTDS as "SQL Server" as the package does.
# Otherwise PostgreSQL listens on 1433 itself and psqlODBC is registered under that name.
CENTRAL_DATABASE=central
CENTRAL_LOGIN=gate
CENTRAL_PASSWORD=${CENTRAL_PASSWORD:-gate-demo-password}
# The station dials the SQL Server port; PostgreSQL's own ODBC driver follows it there.
if [ -n "${CENTRAL_TDS_SERVER:-}" ]; then
    CENTRAL_PG_PORT=5432
else
    CENTRAL_PG_PORT=1433
fi

central_bin() {
    local version
    version=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
    echo "/usr/lib/postgresql/$version/bin"
}

central_as_server() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Starts corvane-tds-server on ADDRESS:1433 in front of the cluster, when asked for.
central_tds_start() {
    local dir="$1" address="$2" fd
    [ -n "${CENTRAL_TDS_SERVER:-}" ] || return 0
    rm -f "$dir/tds.in"
    mkfifo "$dir/tds.in"
    # Its standard input stays open through a descriptor of our own: end of input does not stop it.
    exec {fd}<>"$dir/tds.in"
    # A certificate of its own, kept across restarts, as a school's SQL Server has: the station pins it.
    if [ ! -s "$dir/tds-certificate.pem" ] || [ ! -s "$dir/tds-key.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=corvane-tds-test" \
            -addext "subjectAltName=IP:$address" -keyout "$dir/tds-key.pem" -out "$dir/tds-certificate.pem" \
            >/dev/null 2>&1 || { echo "central: no certificate for corvane-tds-server" >&2; return 1; }
    fi
    "$CENTRAL_TDS_SERVER" --listen "$address" --port 1433 --postgres "host=$address port=$CENTRAL_PG_PORT" \
        --certificate "$dir/tds-certificate.pem" --key "$dir/tds-key.pem" <"$dir/tds.in" >"$dir/tds.log" 2>&1 &
    echo $! >"$dir/tds.pid"
    local deadline=$((SECONDS + 20))
    until grep -q '^listening on' "$dir/tds.log" 2>/dev/null; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "$(cat "$dir/tds.pid")" 2>/dev/null; then
            echo "central: corvane-tds-server did not start (see $dir/tds.log)" >&2
            return 1
        fi
        sleep 0.1
    done
}

central_fingerprint() {
    openssl x509 -noout -fingerprint -sha256 -in "$1/tds-certificate.pem" | sed 's/^.*=/SHA256:/'
}

central_tds_stop() {
    local dir="$1" pid
    [ -f "$dir/tds.pid" ] || return 0
    pid=$(cat "$dir/tds.pid")
    kill "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f "$dir/tds.pid"
}

central_start() {
    local dir="$1" address="$2" bin
    bin=$(central_bin)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
        central_as_server "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust \
            --auth-host=scram-sha-256 --no-sync -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 || return 1
        cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '$address'
port = $CENTRAL_PG_PORT
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
max_connections = 40
datestyle = 'iso, mdy'
CONF
        central_as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null || return 1
        central_as_server "$bin/createdb" -h "$dir" -p "$CENTRAL_PG_PORT" -U postgres "$CENTRAL_DATABASE" || return 1
        central_sql "$dir" "create role $CENTRAL_LOGIN login password '$CENTRAL_PASSWORD';
            create table userinfo (Badgenumber varchar(24), SSN varchar(64), Name varchar(200), Title varchar(200));
            create table remarks (ssn varchar(64), dtfrom timestamp, dtto timestamp, remarks varchar(2000));
            create table bottomscroll (scrolltext varchar(2000));
            grant select on userinfo, remarks, bottomscroll to $CENTRAL_LOGIN;" || return 1
        central_tds_start "$dir" "$address"
        return
    fi
    # A cluster made for the other driver listened elsewhere.
    central_as_server sed -i "s/^port = .*/port = $CENTRAL_PG_PORT/" "$dir/data/postgresql.conf"
    central_as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null &&
        central_tds_start "$dir" "$address"
}

central_sql() {
    local dir="$1" sql="$2"
    central_as_server "$(central_bin)/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$CENTRAL_PG_PORT" -U postgres -d "$CENTRAL_DATABASE" \
        -c "$sql" >/dev/null
}

central_stop() {
    local dir="$1"
    central_tds_stop "$dir"
    [ -f "$dir/data/postmaster.pid" ] || return 0
    central_as_server "$(central_bin)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1
}

central_odbc() {
    local dir="$1"
    mkdir -p "$dir/odbc"
    if [ -n "${CENTRAL_TDS_SERVER:-}" ]; then
        cat >"$dir/odbc/odbcinst.ini" <<INI
[SQL Server]
Description=FreeTDS for Microsoft SQL Server, registered as the package does
Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so
TDS_Version=7.4
Port=1433
Encryption=request
INI
        printf '[global]\n\ttds version = 7.4\n\tport = 1433\n\tencryption = request\n' >"$dir/odbc/freetds.conf"
        export FREETDSCONF="$dir/odbc/freetds.conf"
    else
        cat >"$dir/odbc/odbcinst.ini" <<INI
[SQL Server]
Description=PostgreSQL standing in for the central SQL Server
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
INI
    fi
    : >"$dir/odbc/odbc.ini"
    export ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini"
}
