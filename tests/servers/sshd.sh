#!/usr/bin/env bash
# Two throw-away OpenSSH servers for the tests, on free ports of 127.0.0.1, with ed25519 and RSA
# host keys made at start and TCP forwarding allowed:
# - the main one takes a password or a public key (no PAM);
# - the second one takes keyboard-interactive only (through PAM, which asks for the password).
# The account is a system user made here for this run folder, with a random password, and removed
# again at stop; its home is a folder of the run. Its one authorised key exists in two files, plain
# and passphrase-protected, and an ssh-agent on its own socket holds it.
# start: writes the addresses and credentials to $TESSARY_TEST_RUN/sshd.env; stop: ends it all.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/sshd"
envfile="$TESSARY_TEST_RUN/sshd.env"
# One account per run folder, so runs side by side never change each other's password.
user=tessary-ssh-$(printf %s "$TESSARY_TEST_RUN" | md5sum | cut -c1-8)
. "$(dirname "$0")/lib/process.sh"

if [ "$(id -u)" -ne 0 ]; then
  # sshd checks passwords against the shadow file and switches to the account: root only.
  echo "sshd: run the test servers as root (the SSH account and its password need it)" >&2
  exit 1
fi

stop() {
  stop_pidfile "$dir/sshd.pid"
  stop_pidfile "$dir/sshd-kbd.pid"
  stop_pidfile "$dir/agent.pid"
  if getent passwd "$user" >/dev/null; then
    # The account database is locked while another run changes it: try again.
    for _ in $(seq 20); do userdel "$user" >/dev/null 2>&1 && break; sleep 0.2; done
  fi
  rm -f "$envfile"
}

# Waits until the server on port answers with its SSH banner.
await_banner() {
  local port=$1 pid=$2 line
  for _ in $(seq 100); do
    alive "$pid" || return 1
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      if IFS= read -r -t 2 line <&3 && [[ $line == SSH-2.0-* ]]; then
        exec 3<&- 3>&-
        return 0
      fi
      exec 3<&- 3>&-
    fi
    sleep 0.1
  done
  return 1
}

write_config() {
  local file=$1 port=$2 pidfile=$3 mode=$4
  cat >"$file" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
HostKey $dir/ssh_host_rsa_key
PidFile $pidfile
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
AllowUsers $user
PermitRootLogin no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
MaxStartups 200:30:400
MaxSessions 200
LogLevel VERBOSE
CONF
  if [ "$mode" = kbd ]; then
    cat >>"$file" <<CONF
UsePAM yes
PasswordAuthentication no
PubkeyAuthentication no
KbdInteractiveAuthentication yes
AuthenticationMethods keyboard-interactive
CONF
  else
    cat >>"$file" <<CONF
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
CONF
  fi
}

# Starts sshd -D on a free port; echoes the port.
start_server() {
  local name=$1 mode=$2 port
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    write_config "$dir/$name.conf" "$port" "$dir/$name.pid.sshd" "$mode"
    /usr/sbin/sshd -D -f "$dir/$name.conf" -E "$dir/$name.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/$name.pid"
    if await_banner "$port" "$(cat "$dir/$name.pid")"; then
      echo "$port"
      return 0
    fi
    stop_pidfile "$dir/$name.pid"
  done
  echo "sshd: the $name server did not start" >&2
  tail -n 20 "$dir/$name.log" >&2 || true
  return 1
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  # sshd's privilege separation folder (made by the service unit on a booted system).
  mkdir -p /run/sshd
  chmod 755 /run/sshd

  local password passphrase
  password=$(openssl rand -hex 16)
  passphrase=$(openssl rand -hex 12)
  mkdir -p "$dir/home"
  # The account database is locked while another run changes it: try again.
  local made=""
  for _ in $(seq 20); do
    getent passwd "$user" >/dev/null ||
      useradd --system --no-create-home --home-dir "$dir/home" --shell /bin/sh "$user" \
        >/dev/null 2>&1 || true
    if getent passwd "$user" >/dev/null && echo "$user:$password" | chpasswd >/dev/null 2>&1; then
      made=1
      break
    fi
    sleep 0.2
  done
  [ -n "$made" ] || { echo "sshd: cannot make the account $user" >&2; return 1; }
  chown "$user" "$dir/home"

  ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/ssh_host_ed25519_key"
  ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f "$dir/ssh_host_rsa_key"
  ssh-keygen -q -t ed25519 -N '' -C tessary-test -f "$dir/client_key"
  cp "$dir/client_key" "$dir/client_key_encrypted"
  ssh-keygen -q -p -P '' -N "$passphrase" -f "$dir/client_key_encrypted" >/dev/null
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"

  local port kbd_port
  port=$(start_server sshd main)
  kbd_port=$(start_server sshd-kbd kbd)

  # The agent runs until stop; it holds the plain copy of the key.
  local agent_out
  agent_out=$(ssh-agent -a "$dir/agent.sock" -s)
  sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' <<<"$agent_out" >"$dir/agent.pid"
  SSH_AUTH_SOCK="$dir/agent.sock" ssh-add -q "$dir/client_key" 2>/dev/null

  umask 077
  cat >"$envfile" <<ENV
TESSARY_TEST_SSH_HOST=127.0.0.1
TESSARY_TEST_SSH_PORT=$port
TESSARY_TEST_SSH_KBD_PORT=$kbd_port
TESSARY_TEST_SSH_USER=$user
TESSARY_TEST_SSH_PASSWORD=$password
TESSARY_TEST_SSH_KEY=$dir/client_key
TESSARY_TEST_SSH_KEY_ENCRYPTED=$dir/client_key_encrypted
TESSARY_TEST_SSH_KEY_PASSPHRASE=$passphrase
TESSARY_TEST_SSH_AGENT=$dir/agent.sock
TESSARY_TEST_SSH_HOST_KEYS=$dir
ENV
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
