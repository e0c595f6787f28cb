#!/usr/bin/env bash
# Starts and stops real HTTP servers with Basic and Digest (MD5, qop=auth) on loopback for the
# authoriser tests. Users: admin / secret. Listens on 127.0.0.1 and [::1].
#   http-auth-peers.sh start lighttpd|apache RUNDIR PORT   -> prints READY when the port accepts
#   http-auth-peers.sh stop RUNDIR                         -> stops exactly the PIDs it started
# Locations: /basic/ (Basic), /digest/ (Digest MD5 qop=auth), /digest256/ (lighttpd only: a SHA-256
# challenge first, then an MD5 one). Each holds index.txt with the text "<location> ok".
set -euo pipefail

wait_tcp() { # host port
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

content() { # dir
  mkdir -p "$1/www/basic" "$1/www/digest" "$1/www/digest256"
  local d
  for d in basic digest digest256; do echo "$d ok" > "$1/www/$d/index.txt"; done
  chmod -R a+rX "$1"
}

start_lighttpd() { # dir port
  local dir=$1 port=$2
  command -v lighttpd >/dev/null || { echo "lighttpd is not installed" >&2; return 1; }
  echo "admin:secret" > "$dir/lighttpd.users"
  cat > "$dir/lighttpd.conf" <<CONF
server.port = $port
server.bind = "127.0.0.1"
\$SERVER["socket"] == "[::1]:$port" { }
server.document-root = "$dir/www"
server.errorlog = "$dir/lighttpd-error.log"
server.pid-file = "$dir/lighttpd.pid"
server.modules = ( "mod_auth", "mod_authn_file" )
mimetype.assign = ( ".txt" => "text/plain" )
auth.backend = "plain"
auth.backend.plain.userfile = "$dir/lighttpd.users"
auth.require = (
  "/basic/"     => ( "method" => "basic",  "realm" => "testrealm", "require" => "valid-user" ),
  "/digest/"    => ( "method" => "digest", "realm" => "testrealm", "require" => "valid-user", "algorithm" => "MD5" ),
  "/digest256/" => ( "method" => "digest", "realm" => "testrealm", "require" => "valid-user", "algorithm" => "SHA-256|MD5" ),
)
CONF
  lighttpd -D -f "$dir/lighttpd.conf" > "$dir/lighttpd.out" 2>&1 &
  echo "$! lighttpd" >> "$dir/pids"
}

start_apache() { # dir port
  local dir=$1 port=$2 m=/usr/lib/apache2/modules
  command -v apache2 >/dev/null || { echo "apache2 is not installed" >&2; return 1; }
  mkdir -p "$dir/apache"
  printf 'admin:%s\n' "$(openssl passwd -apr1 secret)" > "$dir/apache/htpasswd"
  printf 'admin:testrealm:%s\n' "$(printf admin:testrealm:secret | md5sum | cut -d' ' -f1)" > "$dir/apache/htdigest"
  cat > "$dir/apache/httpd.conf" <<CONF
ServerRoot "$dir/apache"
ServerName localhost
Listen 127.0.0.1:$port
Listen [::1]:$port
PidFile "$dir/apache/httpd.pid"
ErrorLog "$dir/apache/error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_prefork_module $m/mod_mpm_prefork.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule auth_digest_module $m/mod_auth_digest.so
LoadModule mime_module $m/mod_mime.so
TypesConfig /etc/mime.types
StartServers 2
DocumentRoot "$dir/www"
<Directory "$dir/www">
  Require all granted
</Directory>
<Location "/basic/">
  AuthType Basic
  AuthName "testrealm"
  AuthBasicProvider file
  AuthUserFile "$dir/apache/htpasswd"
  Require valid-user
</Location>
<Location "/digest/">
  AuthType Digest
  AuthName "testrealm"
  AuthDigestProvider file
  AuthUserFile "$dir/apache/htdigest"
  AuthDigestQop auth
  Require valid-user
</Location>
CONF
  chmod -R a+rX "$dir/apache"
  # apache2 kills its whole process group when it stops: it gets a session of its own, and the
  # master's PID comes from its PidFile.
  setsid apache2 -f "$dir/apache/httpd.conf" -DFOREGROUND < /dev/null > "$dir/apache/out.log" 2>&1 &
  local i
  for ((i = 0; i < 200; i++)); do [ -s "$dir/apache/httpd.pid" ] && break; sleep 0.05; done
  [ -s "$dir/apache/httpd.pid" ] || return 1
  echo "$(cat "$dir/apache/httpd.pid") apache2" >> "$dir/pids"
}

stop() { # dir
  local dir=$1 pid name
  [ -f "$dir/pids" ] || return 0
  while read -r pid name; do kill -TERM "$pid" 2>/dev/null || true; done < "$dir/pids"
  for pid in $(cut -d' ' -f1 "$dir/pids"); do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  : > "$dir/pids"
}

case "${1:-}" in
  start)
    server=$2 dir=$3 port=$4
    mkdir -p "$dir"; touch "$dir/pids"; content "$dir"
    case "$server" in
      lighttpd) start_lighttpd "$dir" "$port" ;;
      apache) start_apache "$dir" "$port" ;;
      *) echo "unknown server $server" >&2; exit 2 ;;
    esac || { echo "$server did not start" >&2; cat "$dir"/*.out "$dir"/*.log "$dir"/apache/*.log 2>/dev/null >&2; exit 1; }
    if ! wait_tcp 127.0.0.1 "$port" || ! wait_tcp ::1 "$port"; then
      echo "$server does not accept on port $port" >&2
      cat "$dir"/*.out "$dir"/*.log "$dir"/apache/*.log 2>/dev/null >&2
      stop "$dir"; exit 1
    fi
    echo READY ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start lighttpd|apache RUNDIR PORT | stop RUNDIR" >&2; exit 2 ;;
esac
