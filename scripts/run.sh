#!/usr/bin/env bash
# The run command: installs what is missing, builds the server (Release), prepares a main folder
# (a default config.db.json when there is none) and starts korvald in the foreground in it.
# Stop it with Ctrl-C (SIGINT), SIGTERM or by closing its terminal (SIGHUP).
#
# The main folder is $KORVALD_HOME when set, else "run/" beside this checkout; when that lies
# under a folder the server reserves (/tmp, /var, /root, /opt, ...), /home/korvald is used.
# Options given to this script are passed to korvald (for example: -tp 7000 -debug 1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVALD_TESTS=OFF -DKORVALD_BENCH=OFF >/dev/null
ninja -C "$here/build-release" korvald korvald-adduser

reserved() {
  local first
  first=$(printf '%s' "$1" | cut -d/ -f2)
  case "$first" in
    dev | cdrom | etc | lib* | lost+found | opt | proc | root | sbin | srv | sys | tmp | usr | var) return 0 ;;
  esac
  return 1
}

main=${KORVALD_HOME:-$here/run}
mkdir -p "$main"
main=$(cd "$main" && pwd -P)
if reserved "$main"; then
  if [ -n "${KORVALD_HOME:-}" ]; then
    echo "KORVALD_HOME=$main lies under a folder the server refuses; choose another" >&2
    exit 1
  fi
  main=/home/korvald
  mkdir -p "$main"
fi

# The default configuration is the example that `cmake --install` puts beside the unit.
if [ ! -f "$main/config.db.json" ]; then
  cp "$here/scripts/config.db.json" "$main/config.db.json"
  echo "wrote a default configuration: $main/config.db.json"
fi

# The first administrator: a main folder without accounts (no "db.udl", no stored account) gets
# the account "admin", which the server imports at start. Its password is $KORVALD_ADMIN_PASSWORD,
# or else a generated one written to "$main/admin.password" (mode 0600). The password itself is
# never printed.
has_accounts() {
  [ -f "$main/db.udl" ] && return 0
  local d
  for d in "$main/cfg/udl" "$main/cfg/main.cfg/udl"; do
    [ -d "$d" ] && [ -n "$(ls -A "$d" 2>/dev/null)" ] && return 0
  done
  return 1
}
if ! has_accounts; then
  if [ -n "${KORVALD_ADMIN_PASSWORD:-}" ]; then
    KORVALD_ADDUSER_PASSWORD="$KORVALD_ADMIN_PASSWORD" \
      "$here/build-release/src/tools/korvald-adduser" "$main" admin </dev/null >/dev/null
    echo "created the account admin; its password is the one in \$KORVALD_ADMIN_PASSWORD"
  else
    (
      umask 077
      head -c 18 /dev/urandom | base64 | tr -d '\n/+=' >"$main/admin.password"
    )
    chmod 0600 "$main/admin.password"
    "$here/build-release/src/tools/korvald-adduser" "$main" admin <"$main/admin.password" >/dev/null
    echo "created the account admin; its password is in $main/admin.password"
  fi
fi

# The last line before the server's own output: where to reach it, and its first password.
# The ports are those of the configuration (0 meaning the default), the TCP one replaced by -tp.
cfg=config.db.json
tcp_port=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -tp=* | --tp=*) tcp_port=${args[$i]#*=} ;;
    -tp | --tp) tcp_port=${args[$((i + 1))]:-} ;;
    -cfg=* | --cfg=*) cfg=${args[$i]#*=} ;;
    -cfg | --cfg) cfg=${args[$((i + 1))]:-} ;;
  esac
done
read -r cfg_tcp web_port < <(cd "$main" && python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
print(c.get("port") or 7777, (c.get("web_client_api") or {}).get("port") or 7779)' "$cfg" \
  2>/dev/null || echo "? ?")
if [ -f "$main/admin.password" ]; then
  password="admin password in $main/admin.password"
elif [ -n "${KORVALD_ADMIN_PASSWORD:-}" ]; then
  password="admin password in \$KORVALD_ADMIN_PASSWORD"
else
  password="no admin.password (the accounts were made before)"
fi
echo "korvald: TCP port ${tcp_port:-$cfg_tcp}, web port $web_port, main folder $main, $password"
cd "$main"
# As the unit does: the log, bases and backups the server makes are not readable by other accounts.
umask 027
exec "$here/build-release/src/korvald" "$@"
