#!/usr/bin/env bash
# Starts and stops real FTP servers on 127.0.0.1 for the FTP client tests: pure-ftpd (installed; a
# virtual user), proftpd and vsftpd (unpacked from their Debian packages, since the three packages
# conflict; vsftpd serves anonymous users and has no MLSD). User ftpuser / secret (vsftpd: anonymous).
#   ftp-peers.sh start pure-ftpd|proftpd|vsftpd RUNDIR PORT [KBPS]  -> prints READY and the content
#                                                directory when the port accepts; KBPS throttles downloads
#   ftp-peers.sh stop RUNDIR   -> stops exactly the PIDs it started
#   ftp-peers.sh kill RUNDIR   -> kills them and their session processes at once (SIGKILL), as a crash would
# Passive ports are left to the servers (any free port), so parallel runs never collide. Content,
# made once and shared by every run: hello.txt ("hello ftp\n"), 1m.bin (1 MB random), 100m.bin
# (100 MB random), sub/a.txt ("x\n").
set -euo pipefail

content_root() { echo "${TMPDIR:-/tmp}/kovra-ftp-peers"; }

content() { # -> prints the content directory, made once under a lock
  local base dir
  base=$(content_root); dir="$base/content"
  mkdir -p "$base"; chmod 755 "$base"
  (
    flock 9
    if [ ! -f "$base/content.complete" ]; then
      rm -rf "$dir"; mkdir -p "$dir/sub"
      echo "hello ftp" > "$dir/hello.txt"
      head -c 1000000 /dev/urandom > "$dir/1m.bin"
      head -c 100000000 /dev/urandom > "$dir/100m.bin"
      echo x > "$dir/sub/a.txt"
      chown -R nobody:nogroup "$dir"; chmod -R a+rX,go-w "$dir"
      touch "$base/content.complete"
    fi
  ) 9> "$base/.lock"
  echo "$dir"
}

unpack() { # debian-package -> prints its unpacked root (made once, under a lock)
  local base root
  base=$(content_root); root="$base/opt/$1"
  mkdir -p "$base/debs"
  (
    flock 9
    if [ ! -f "$root/.complete" ]; then
      rm -rf "$root" "$base/debs/$1"_*.deb; mkdir -p "$root"
      # Without package lists (a machine whose lists were cleaned) the download needs them first.
      (cd "$base/debs" && { apt-get download "$1" > /dev/null 2>&1 \
        || { apt-get update -qq > /dev/null 2>&1 && apt-get download "$1" > /dev/null 2>&1; }; }) \
        || { echo "cannot download $1" >&2; exit 1; }
      dpkg-deb -x "$base"/debs/"$1"_*.deb "$root"
      touch "$root/.complete"
    fi
  ) 9> "$base/.lock-$1" || return 1
  echo "$root"
}

wait_tcp() { # host port
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

start_pureftpd() { # dir port root kbps
  local dir=$1 port=$2 root=$3 kbps=$4
  command -v pure-ftpd > /dev/null || { echo "pure-ftpd is not installed" >&2; return 1; }
  printf 'secret\nsecret\n' | pure-pw useradd ftpuser -u nobody -g nogroup -d "$root" -f "$dir/pure.passwd" > /dev/null
  # pure-pw hashes with argon2id at a cost that takes seconds of CPU per login, past the client's
  # reply time-out on a loaded machine; a SHA-512 crypt hash logs in at once and is checked alike.
  local hash
  hash=$(openssl passwd -6 secret)
  awk -F: -v OFS=: -v h="$hash" '$1 == "ftpuser" { $2 = h } { print }' "$dir/pure.passwd" > "$dir/pure.passwd.new"
  mv "$dir/pure.passwd.new" "$dir/pure.passwd"
  pure-pw mkdb "$dir/pure.pdb" -f "$dir/pure.passwd"
  local throttle=()
  [ "$kbps" -gt 0 ] && throttle=(-T "$kbps")
  pure-ftpd -l "puredb:$dir/pure.pdb" -S "127.0.0.1,$port" -P 127.0.0.1 -E -H "${throttle[@]}" > "$dir/server.log" 2>&1 &
  echo "$! pure-ftpd" >> "$dir/pids"
}

start_proftpd() { # dir port root kbps
  local dir=$1 port=$2 root=$3 kbps=$4 opt
  opt=$(unpack proftpd-core) || return 1
  echo "ftpuser:$(openssl passwd -6 secret):65534:65534::$root:/bin/false" > "$dir/proftpd.passwd"
  chmod 600 "$dir/proftpd.passwd"
  cat > "$dir/proftpd.conf" <<CONF
ServerName "proftpd test peer"
ServerType standalone
DefaultServer on
Port $port
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable $dir/proftpd.delay
TransferLog none
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $dir/proftpd.passwd
RequireValidShell off
DefaultRoot ~
MasqueradeAddress 127.0.0.1
$( [ "$kbps" -gt 0 ] && echo "TransferRate RETR $kbps" )
CONF
  "$opt/usr/sbin/proftpd" -n -c "$dir/proftpd.conf" > "$dir/server.log" 2>&1 &
  echo "$! proftpd" >> "$dir/pids"
}

start_vsftpd() { # dir port root kbps
  local dir=$1 port=$2 root=$3 kbps=$4 opt
  opt=$(unpack vsftpd) || return 1
  mkdir -p "$dir/empty"
  cat > "$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$root
ftp_username=www-data
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
xferlog_enable=NO
anon_max_rate=$((kbps * 1024))
CONF
  "$opt/usr/sbin/vsftpd" "$dir/vsftpd.conf" > "$dir/server.log" 2>&1 &
  echo "$! vsftpd" >> "$dir/pids"
}

descendants() { # pid -> the pid and every process below it
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2> /dev/null); do descendants "$child"; done
}

owns_port() { # dir port : the port's listener is one of this run's server processes
  local dir=$1 port=$2 pid name all=() listener
  command -v ss > /dev/null || return 0
  while read -r pid name; do all+=($(descendants "$pid")); done < "$dir/pids"
  for listener in $(ss -Hltnp "sport = :$port" 2> /dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2); do
    [[ " ${all[*]} " == *" $listener "* ]] && return 0
  done
  return 1
}

stop() { # dir signal
  local dir=$1 signal=$2 pid name all=()
  [ -f "$dir/pids" ] || return 0
  # Session processes outlive a stopped master: they go too, found by their parent's PID.
  while read -r pid name; do all+=($(descendants "$pid")); done < "$dir/pids"
  for pid in "${all[@]}"; do kill "-$signal" "$pid" 2> /dev/null || true; done
  for pid in "${all[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2> /dev/null || true
  done
  : > "$dir/pids"
}

case "${1:-}" in
  start)
    server=$2 dir=$3 port=$4 kbps=${5:-0}
    mkdir -p "$dir"; chmod 755 "$dir"; touch "$dir/pids"
    root=$(content)
    case "$server" in
      pure-ftpd) start_pureftpd "$dir" "$port" "$root" "$kbps" ;;
      proftpd) start_proftpd "$dir" "$port" "$root" "$kbps" ;;
      vsftpd) start_vsftpd "$dir" "$port" "$root" "$kbps" ;;
      *) echo "unknown server $server" >&2; exit 2 ;;
    esac || { echo "$server did not start" >&2; cat "$dir"/server.log 2> /dev/null >&2; exit 1; }
    if ! wait_tcp 127.0.0.1 "$port"; then
      echo "$server does not accept on port $port" >&2
      cat "$dir"/server.log 2> /dev/null >&2
      stop "$dir" TERM; exit 1
    fi
    # The caller's free port can be taken by another test's server in the seconds before this
    # one binds it (pure-pw alone takes that long); its clients would then talk to that server.
    if ! owns_port "$dir" "$port"; then
      echo "port $port is another process's: $(ss -Hltnp "sport = :$port" 2> /dev/null)" >&2
      stop "$dir" TERM; exit 1
    fi
    echo "READY $root" ;;
  stop) stop "$2" TERM ;;
  kill) stop "$2" KILL ;;
  *) echo "usage: $0 start pure-ftpd|proftpd|vsftpd RUNDIR PORT [KBPS] | stop RUNDIR | kill RUNDIR" >&2; exit 2 ;;
esac
