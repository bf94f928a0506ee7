#!/usr/bin/env bash
# The update host, run by root, serves nothing through a link that another user put
# in a site: a test's site under /tmp may be gone while www still names it, and that
# user may make the folder again. Root only (exit 77 otherwise); its own host on a
# spare port, removed at the end with the user it makes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "needs root"; exit 77; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scratch=$(mktemp -d)
user=kavex-links-$$
useradd -M -s /usr/sbin/nologin "$user" || exit 1
secret="$scratch/secret"
echo "root-only $RANDOM$RANDOM" >"$secret"
chmod 0600 "$secret"
cleanup() {
  bash "$here/update_host.sh" stop "$scratch/host" >/dev/null 2>&1
  rm -rf "$scratch" "${site:-}"
  userdel "$user" 2>/dev/null
}
trap cleanup EXIT
bash "$here/update_host.sh" start "$scratch/host" "$port" >/dev/null || exit 1
fetch() {
  curl -s --noproxy '*' --cacert "$scratch/host/ca.pem" --connect-to "updates.kavex.test:443:127.0.0.1:$port" \
    "https://updates.kavex.test/$1"
}

failures=0
check() {  # NAME WHAT-CAME-BACK MUST-NOT-BE
  if [[ $2 == "$3" ]]; then
    echo "FAILED: $1: $2"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

# A site of root's, served, then gone; the other user makes its folder again with a
# link to the secret.
site=$(mktemp -d)
bash "$here/update_host.sh" serve "$scratch/host" "$site"
rm -rf "$site"
mkdir "$site" && chown "$user:" "$site" && chmod 0755 "$site"
setpriv --reuid "$user" --regid "$user" --clear-groups ln -s "$secret" "$site/loot"
check "another user's link in a site re-made by them" "$(fetch loot)" "$(cat "$secret")"
# The same through a link of root's own, in a site of root's: still served.
rm -rf "$site"
mkdir -m 0755 "$site"
echo "served" >"$scratch/own"
ln -s "$scratch/own" "$site/own"
bash "$here/update_host.sh" serve "$scratch/host" "$site"
[[ $(fetch own) == served ]] && echo "ok: a site's own link" || { echo "FAILED: a site's own link"; failures=$((failures + 1)); }
exit $((failures > 0))
