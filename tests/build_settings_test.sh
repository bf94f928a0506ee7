#!/usr/bin/env bash
# Configures the project with bad and good build settings and checks that every bad
# key or release setting stops the configuration with a message naming it.
set -u
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
passed=0

# A well-formed key that is not a demo key.
fresh_key="MCowBQYDK2VwAyEA$(head -c 32 /dev/urandom | base64 -w0 | cut -c1-42)"
# Make the last character canonical: its two low bits must be zero.
fresh_key="${fresh_key}A="

configure() {  # NAME EXPECTED-STATUS EXPECTED-TEXT ARGS...
  local name=$1 expected=$2 text=$3
  shift 3
  local dir="$scratch/$name"
  local output status
  output=$(cmake -S "$source_dir" --preset default -B "$dir" "$@" 2>&1)
  status=$?
  if { [ "$expected" = fail ] && [ $status -eq 0 ]; } || { [ "$expected" = ok ] && [ $status -ne 0 ]; } ||
     ! grep -qF -- "$text" <<<"$output"; then
    echo "FAILED: $name (status $status, expected $expected and text '$text')"
    echo "$output" | tail -n 15
    failures=$((failures + 1))
  else
    echo "ok: $name"
    passed=$((passed + 1))
  fi
}

configure short-key fail "must be 60 characters" -DKAVEX_MANIFEST_PUBLIC_KEY="${fresh_key:1}"
configure long-key fail "must be 60 characters" -DKAVEX_CODESIGN_PUBLIC_KEY="A${fresh_key}"
configure space-in-key fail "not strict Base64" -DKAVEX_MANIFEST_PUBLIC_KEY="${fresh_key:0:30} ${fresh_key:31}"
configure no-padding fail "not strict Base64" -DKAVEX_MANIFEST_PUBLIC_KEY="${fresh_key:0:59}A"
configure no-ed25519-header fail "does not begin with the Ed25519" \
  -DKAVEX_MANIFEST_PUBLIC_KEY="KFuhSTVGG9DyLmTQelL51ktKea3oJ8G/w5US+jX2qoMMOgqLhvkNWZnarFs="
configure unused-bits fail "not canonical Base64" -DKAVEX_CODESIGN_PUBLIC_KEY="${fresh_key:0:58}B="
configure release-with-demo-keys fail "KAVEX_RELEASE refuses the demo keys" -DKAVEX_RELEASE=ON
configure release-with-one-demo-key fail "KAVEX_RELEASE refuses the demo keys" -DKAVEX_RELEASE=ON \
  -DKAVEX_MANIFEST_PUBLIC_KEY="$fresh_key"
configure release-with-connect-to fail "KAVEX_RELEASE refuses KAVEX_CONNECT_TO" -DKAVEX_RELEASE=ON \
  -DKAVEX_MANIFEST_PUBLIC_KEY="$fresh_key" -DKAVEX_CODESIGN_PUBLIC_KEY="${fresh_key:0:58}Q=" \
  -DKAVEX_CONNECT_TO="updates.kavex.test:443:127.0.0.1:8443"
configure release-with-trust-file fail "KAVEX_RELEASE refuses KAVEX_TLS_CA_FILE" -DKAVEX_RELEASE=ON \
  -DKAVEX_MANIFEST_PUBLIC_KEY="$fresh_key" -DKAVEX_CODESIGN_PUBLIC_KEY="${fresh_key:0:58}Q=" \
  -DKAVEX_TLS_CA_FILE=/etc/ssl/certs/ca-certificates.crt
configure connect-to-other-host fail "KAVEX_CONNECT_TO must read" \
  -DKAVEX_CONNECT_TO="elsewhere.test:443:127.0.0.1:8443"
configure release ok "Generating done" -DKAVEX_RELEASE=ON -DKAVEX_BUILD_TESTS=OFF \
  -DKAVEX_MANIFEST_PUBLIC_KEY="$fresh_key" -DKAVEX_CODESIGN_PUBLIC_KEY="${fresh_key:0:58}Q=" \
  -DKAVEX_UPDATE_HOST=updates.example.org
if ! grep -qF "manifestPublicKey = \"$fresh_key\"" "$scratch/release/generated/kavex/build_settings.h" ||
   ! grep -qF 'updateHost = "updates.example.org"' "$scratch/release/generated/kavex/build_settings.h" ||
   ! grep -qF 'connectTo = ""' "$scratch/release/generated/kavex/build_settings.h" ||
   ! grep -qF 'tlsCAFile = ""' "$scratch/release/generated/kavex/build_settings.h"; then
  echo "FAILED: release settings are not in the generated header"
  failures=$((failures + 1))
else
  passed=$((passed + 1))
fi

# settings_match FOLDER NAME=VALUE...: the build's shell file, sourced in a clean
# shell, gives each NAME exactly VALUE.
settings_match() {
  local folder=$1 pair
  shift
  for pair in "$@"; do
    # shellcheck disable=SC2016
    if [ "$(env -i bash -c 'source "$1" && printf %s "${!2}"' - "$folder/generated/kavex/build_settings.sh" \
              "${pair%%=*}")" != "${pair#*=}" ]; then
      echo "FAILED: ${pair%%=*} in $folder/generated/kavex/build_settings.sh is not '${pair#*=}'"
      return 1
    fi
  done
}
if settings_match "$scratch/release" KAVEX_RELEASE=1 KAVEX_UPDATE_HOST=updates.example.org \
     KAVEX_MANIFEST_PUBLIC_KEY="$fresh_key" KAVEX_CODESIGN_PUBLIC_KEY="${fresh_key:0:58}Q=" \
     KAVEX_CONNECT_TO= KAVEX_TLS_CA_FILE=; then
  passed=$((passed + 1))
else
  failures=$((failures + 1))
fi

# The default build is the test and demo build: loopback and the tests' own CA.
configure default ok "Generating done" -DKAVEX_BUILD_TESTS=OFF
if ! grep -qE 'connectTo = "updates\.kavex\.test:443:127\.0\.0\.1:[0-9]+"' "$scratch/default/generated/kavex/build_settings.h" ||
   ! grep -qF "tlsCAFile = \"$scratch/default/test-host/ca.pem\"" "$scratch/default/generated/kavex/build_settings.h"; then
  echo "FAILED: the default build does not point at the local test host"
  failures=$((failures + 1))
else
  passed=$((passed + 1))
fi
port=$(sed -n 's/^KAVEX_TEST_HOST_PORT=.\([0-9]*\).$/\1/p' "$scratch/default/generated/kavex/build_settings.sh")
if [ -n "$port" ] && settings_match "$scratch/default" KAVEX_RELEASE=0 KAVEX_UPDATE_HOST=updates.kavex.test \
     KAVEX_CONNECT_TO="updates.kavex.test:443:127.0.0.1:$port" KAVEX_TLS_CA_FILE="$scratch/default/test-host/ca.pem" \
     KAVEX_TEST_HOST_DIR="$scratch/default/test-host"; then
  passed=$((passed + 1))
else
  echo "FAILED: the default build's shell settings do not point at the local test host"
  failures=$((failures + 1))
fi

# Paths holding quotes, a dollar sign, back quotes and (where CMake keeps one, in a
# STRING setting) a backslash read back as they are, in the shell file and in the
# header, whose literals a compiler reads back to the same bytes: a backslash or a
# quote pasted in unescaped would change the value or inject code.
awkward="$scratch/it's \"a\" \$HOME \`id\` 'x'.pem"
awkward_tool="/opt/k\\x41vex \"q\" \$HOME/ditto"
configure awkward-paths ok "Generating done" -DKAVEX_BUILD_TESTS=OFF -DKAVEX_TLS_CA_FILE="$awkward" \
  -DKAVEX_DITTO="$awkward_tool"
if settings_match "$scratch/awkward-paths" KAVEX_TLS_CA_FILE="$awkward" KAVEX_DITTO="$awkward_tool"; then
  passed=$((passed + 1))
else
  failures=$((failures + 1))
fi
cat >"$scratch/read_settings.cc" <<'PROGRAM'
#include <cstdio>
#include "kavex/build_settings.h"
int main() { std::printf("%.*s\n%.*s", int(Kavex::BuildSettings::tlsCAFile.size()), Kavex::BuildSettings::tlsCAFile.data(),
                         int(Kavex::BuildSettings::ditto.size()), Kavex::BuildSettings::ditto.data()); }
PROGRAM
if c++ -std=c++20 -I "$scratch/awkward-paths/generated" "$scratch/read_settings.cc" -o "$scratch/read_settings" &&
   [ "$("$scratch/read_settings")" = "$awkward"$'\n'"$awkward_tool" ]; then
  passed=$((passed + 1))
else
  echo "FAILED: the header's paths are not the paths configured"
  failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
