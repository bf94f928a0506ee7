#!/usr/bin/env bash
# The local update host of the tests, the demo and the benchmarks: nginx on loopback
# over TLS, with a certificate from a CA made here, serving whatever folder the
# symbolic link FOLDER/www names (a folder laid out as kavex-release publish writes
# it). The installer of a test or demo build trusts FOLDER/ca.pem alone and sends the
# update host's connections to 127.0.0.1:PORT (the build settings).
#
#   update_host.sh start FOLDER PORT   makes the certificates when missing, starts nginx
#                                      serving nothing (an empty site)
#   update_host.sh stop FOLDER         stops it; nothing when it does not run
#   update_host.sh serve FOLDER SITE   serves the folder SITE from now on, switched in
#                                      one step, so that no request meets a half state
#
# FOLDER also receives, for the scripted test server: localhost.pem (127.0.0.1 and
# localhost, from the same CA), other-host.pem (another host name, same CA) and
# other-ca-localhost.pem (127.0.0.1 and localhost, from another CA), each with its key.
set -euo pipefail
action=${1:-}
folder=${2:-}
[[ ( $action =~ ^(start|serve)$ && $# -eq 3 ) || ( $action == stop && $# -eq 2 ) ]] || {
  echo "usage: update_host.sh start FOLDER PORT | update_host.sh stop FOLDER | update_host.sh serve FOLDER SITE" >&2
  exit 2
}
nginx=/usr/sbin/nginx
host=updates.kavex.test

# nginx runs in a session of its own, whose process group is the master's id: stop
# ends the whole group, so that no worker outlives a master killed outright.
stop() {
  local group=""
  [[ -s $folder/nginx.group ]] && group=$(<"$folder/nginx.group")
  if [[ -s $folder/nginx.pid ]]; then
    local pid
    pid=$(<"$folder/nginx.pid")
    group=${group:-$pid}
    "$nginx" -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log" -s stop 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  [[ -n $group ]] && { kill -KILL -- "-$group" 2>/dev/null || true; }
  rm -f "$folder/nginx.pid" "$folder/nginx.group"
}

# certificate NAME ISSUER SUBJECT-ALTERNATIVE-NAMES
certificate() {
  local name=$1 issuer=$2 names=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
    -keyout "$folder/$name.key" -out "$folder/$name.csr" 2>/dev/null
  openssl x509 -req -in "$folder/$name.csr" -CA "$folder/$issuer.pem" -CAkey "$folder/$issuer.key" \
    -CAcreateserial -days 3650 -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names") \
    -out "$folder/$name.pem" 2>/dev/null
  rm -f "$folder/$name.csr"
}

authority() {
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$folder/$1.key" -out "$folder/$1.pem" 2>/dev/null
}

if [[ $action == stop ]]; then
  stop
  exit 0
fi
if [[ $action == serve ]]; then
  ln -sfn "$(cd "$3" && pwd)" "$folder/www.next" && mv -T "$folder/www.next" "$folder/www"
  exit 0
fi

port=$3
[[ $port =~ ^[0-9]+$ ]] || { echo "update_host.sh: PORT must be a number" >&2; exit 2; }
mkdir -p "$folder/tmp" "$folder/sites/empty"
folder=$(cd "$folder" && pwd)
stop
if [[ ! -s $folder/other-ca-server.pem ]]; then
  authority ca "Kavex test CA"
  authority other-ca "Another CA"
  certificate server ca "DNS:$host"
  certificate localhost ca "DNS:localhost,IP:127.0.0.1"
  certificate other-host ca "DNS:other.kavex.test"
  certificate other-ca-localhost other-ca "DNS:localhost,IP:127.0.0.1"
  certificate other-ca-server other-ca "DNS:$host"
fi
# Nothing served until `serve` says what: a site left from an earlier start may be
# gone, and another user could put a folder of theirs at its path.
ln -sfn sites/empty "$folder/www.next" && mv -T "$folder/www.next" "$folder/www"

user=""
[[ $(id -u) -eq 0 ]] && user="user root;"  # workers would otherwise run as nobody
cat >"$folder/nginx.conf" <<CONF
daemon on;
worker_processes 1;
$user
pid $folder/nginx.pid;
error_log $folder/error.log warn;
events { worker_connections 64; }
http {
  access_log $folder/access.log;
  client_body_temp_path $folder/tmp/body;
  proxy_temp_path $folder/tmp/proxy;
  fastcgi_temp_path $folder/tmp/fastcgi;
  uwsgi_temp_path $folder/tmp/uwsgi;
  scgi_temp_path $folder/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  # Run by root the workers are root: a link is followed only to what its own owner
  # owns, so that another user who re-makes a site's folder after it is gone (www may
  # still name it) cannot serve through it what only root may read.
  disable_symlinks if_not_owner;
  server {
    listen 127.0.0.1:$port ssl;
    server_name $host;
    ssl_certificate $folder/server.pem;
    ssl_certificate_key $folder/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $folder/www;
    location = /status/204 { return 204; }
    location = /status/206 { return 206 "partial content"; }
    location = /status/500 { return 500 "broken"; }
    # The manifest changes with each release: caches may keep it a minute at most. An
    # image never changes under its name, so caches may keep it for good.
    location /updates/ { add_header Cache-Control "public, max-age=60" always; }
    # A staging copy of a site below /staging/, served as the site itself is.
    location /staging/updates/ { add_header Cache-Control "public, max-age=60" always; }
    location /staging/downloads/ { add_header Cache-Control "public, max-age=31536000, immutable" always; }
    # Release 2.1.1 comes slowly, for the tests that stop a check during its download.
    location = /downloads/Kavex-2.1.1.dmg { limit_rate 2k; }
    # A file with a .gz beside it goes out compressed, whatever the client asked for.
    location /downloads/ {
      gzip_static always;
      add_header Cache-Control "public, max-age=31536000, immutable" always;
    }
  }
}
CONF
: >"$folder/access.log"
"$nginx" -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log"
cp "$folder/nginx.pid" "$folder/nginx.group"
for _ in $(seq 100); do
  if curl -s -o /dev/null --noproxy '*' --cacert "$folder/ca.pem" --connect-to "$host:443:127.0.0.1:$port" \
    "https://$host/"; then
    exit 0
  fi
  sleep 0.05
done
echo "update_host.sh: nginx did not answer on 127.0.0.1:$port; see $folder/error.log" >&2
tail -n 5 "$folder/error.log" >&2 || true
stop
exit 1
