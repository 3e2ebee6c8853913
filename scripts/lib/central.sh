# A throwaway PostgreSQL cluster standing in for the central SQL Server, reached through ODBC under
# the driver name "SQL Server". Source this file, then:
#   central_start DIR ADDRESS     create (first time) and start the cluster in DIR, listening on ADDRESS
#   central_sql DIR SQL           run SQL as the superuser on the central database
#   central_stop DIR              stop it (the cluster stays for central_start)
#   central_odbc DIR              write DIR/odbc/odbcinst.ini and export ODBCSYSINI/ODBCINI
# The station logs in as CENTRAL_LOGIN with CENTRAL_PASSWORD on database CENTRAL_DATABASE.
CENTRAL_DATABASE=central
CENTRAL_LOGIN=gate
CENTRAL_PASSWORD=${CENTRAL_PASSWORD:-gate-demo-password}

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
port = 5432
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
max_connections = 40
datestyle = 'iso, mdy'
CONF
        central_as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null || return 1
        central_as_server "$bin/createdb" -h "$dir" -U postgres "$CENTRAL_DATABASE" || return 1
        central_sql "$dir" "create role $CENTRAL_LOGIN login password '$CENTRAL_PASSWORD';
            create table userinfo (Badgenumber varchar(24), SSN varchar(64), Name varchar(200), Title varchar(200));
            create table remarks (ssn varchar(64), dtfrom timestamp, dtto timestamp, remarks varchar(2000));
            create table bottomscroll (scrolltext varchar(2000));
            grant select on userinfo, remarks, bottomscroll to $CENTRAL_LOGIN;" || return 1
        return 0
    fi
    central_as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null
}

central_sql() {
    local dir="$1" sql="$2"
    central_as_server "$(central_bin)/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -U postgres -d "$CENTRAL_DATABASE" \
        -c "$sql" >/dev/null
}

central_stop() {
    local dir="$1"
    [ -f "$dir/data/postmaster.pid" ] || return 0
    central_as_server "$(central_bin)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1
}

central_odbc() {
    local dir="$1"
    mkdir -p "$dir/odbc"
    cat >"$dir/odbc/odbcinst.ini" <<INI
[SQL Server]
Description=PostgreSQL standing in for the central SQL Server
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
INI
    : >"$dir/odbc/odbc.ini"
    export ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini"
}
