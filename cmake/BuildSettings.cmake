# Build settings: fixed when the build is configured, compiled into one generated
# header, and read by nothing at run time. The scripts (demo, benchmarks, crash
# campaign) read the same values from a generated shell file beside the header.

set(KAVEX_DEMO_MANIFEST_KEY "MCowBQYDK2VwAyEAIGJXq8NpTfaJUS4M4El7FVnnXqGZIU8yaVaMQLTIPBI=")
set(KAVEX_DEMO_CODESIGN_KEY "MCowBQYDK2VwAyEAqtf4c2HS7EMJnyOVVNUDDl7al9xYkm35mFDF2LICTb4=")

set(KAVEX_UPDATE_HOST "updates.kavex.test" CACHE STRING
    "Host of the manifest address and of every image address")
set(KAVEX_MANIFEST_PUBLIC_KEY "${KAVEX_DEMO_MANIFEST_KEY}" CACHE STRING
    "Base64 SubjectPublicKeyInfo of the publisher's Ed25519 manifest key")
set(KAVEX_CODESIGN_PUBLIC_KEY "${KAVEX_DEMO_CODESIGN_KEY}" CACHE STRING
    "Base64 SubjectPublicKeyInfo of the Ed25519 key that codesign trusts")
option(KAVEX_RELEASE "A build that ships: refuses the demo keys, connect-to and a trust file of its own" OFF)

# The test and demo update host: nginx on loopback, with a certificate from a CA
# that the tests make in this folder. Its port is derived from the build folder, so
# that two builds on one machine can run their tests at the same time, and lies below
# the ports the system hands out to outgoing connections (32768 and up).
set(KAVEX_TEST_HOST_DIR ${CMAKE_BINARY_DIR}/test-host)
string(SHA256 _kavex_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_kavex_build_hash}" 0 4 _kavex_build_hash)
math(EXPR KAVEX_TEST_HOST_PORT "20000 + (0x${_kavex_build_hash} % 12000)")

# A build that is not a release is the test and demo build: it sends the update
# host's connections to the local host and trusts only the tests' CA.
set(_kavex_default_ca "")
set(_kavex_default_connect_to "")
if(NOT KAVEX_RELEASE)
  set(_kavex_default_ca "${KAVEX_TEST_HOST_DIR}/ca.pem")
  set(_kavex_default_connect_to "${KAVEX_UPDATE_HOST}:443:127.0.0.1:${KAVEX_TEST_HOST_PORT}")
endif()
set(KAVEX_TLS_CA_FILE "${_kavex_default_ca}" CACHE FILEPATH
    "CA bundle to trust instead of the system store (empty: system store)")
set(KAVEX_CONNECT_TO "${_kavex_default_connect_to}" CACHE STRING
    "HOST:443:ADDRESS:PORT sending the update host's connections elsewhere")
# The local host listens where the build connects: a folder configured before, or
# given another port, keeps it.
if(KAVEX_CONNECT_TO MATCHES ":127\\.0\\.0\\.1:([0-9]+)$")
  set(KAVEX_TEST_HOST_PORT ${CMAKE_MATCH_1})
endif()
set(KAVEX_HDIUTIL "../libexec/kavex-installer/hdiutil" CACHE STRING
    "hdiutil: absolute, or relative to the running executable's folder")
set(KAVEX_CODESIGN "../libexec/kavex-installer/codesign" CACHE STRING
    "codesign: absolute, or relative to the running executable's folder")
set(KAVEX_DITTO "../libexec/kavex-installer/ditto" CACHE STRING
    "ditto: absolute, or relative to the running executable's folder")
set(KAVEX_MKSQUASHFS "/usr/bin/mksquashfs" CACHE FILEPATH "mksquashfs, which kavex-release builds images with")
set(KAVEX_UNSQUASHFS "/usr/bin/unsquashfs" CACHE FILEPATH "unsquashfs, which kavex-release checks images with")

# An Ed25519 SubjectPublicKeyInfo is 44 bytes: the 12-byte header 302a300506032b6570032100
# (16 Base64 characters, "MCowBQYDK2VwAyEA") and 32 key bytes. In strict Base64 that is
# 60 characters with one "=", and the last character before it leaves its two low bits zero.
function(kavex_check_key name value)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 60)
    message(FATAL_ERROR "${name} must be 60 characters of Base64, got ${len}")
  endif()
  if(NOT value MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "${name} is not strict Base64 with one '=' of padding: ${value}")
  endif()
  if(NOT value MATCHES "^MCowBQYDK2VwAyEA")
    message(FATAL_ERROR "${name} does not begin with the Ed25519 SubjectPublicKeyInfo header "
                        "30 2A 30 05 06 03 2B 65 70 03 21 00: ${value}")
  endif()
  if(NOT value MATCHES "[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "${name} is not canonical Base64 (non-zero bits after the 44th byte): ${value}")
  endif()
endfunction()

kavex_check_key(KAVEX_MANIFEST_PUBLIC_KEY "${KAVEX_MANIFEST_PUBLIC_KEY}")
kavex_check_key(KAVEX_CODESIGN_PUBLIC_KEY "${KAVEX_CODESIGN_PUBLIC_KEY}")

if(NOT KAVEX_UPDATE_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "KAVEX_UPDATE_HOST must be a lower-case host name: '${KAVEX_UPDATE_HOST}'")
endif()
if(KAVEX_CONNECT_TO AND NOT KAVEX_CONNECT_TO MATCHES "^${KAVEX_UPDATE_HOST}:443:[^:]+:[0-9]+$")
  message(FATAL_ERROR "KAVEX_CONNECT_TO must read ${KAVEX_UPDATE_HOST}:443:ADDRESS:PORT, got '${KAVEX_CONNECT_TO}'")
endif()
foreach(tool KAVEX_HDIUTIL KAVEX_CODESIGN KAVEX_DITTO KAVEX_MKSQUASHFS KAVEX_UNSQUASHFS)
  if("${${tool}}" STREQUAL "")
    message(FATAL_ERROR "${tool} must not be empty")
  endif()
endforeach()

if(KAVEX_RELEASE)
  if(KAVEX_MANIFEST_PUBLIC_KEY STREQUAL KAVEX_DEMO_MANIFEST_KEY OR
     KAVEX_MANIFEST_PUBLIC_KEY STREQUAL KAVEX_DEMO_CODESIGN_KEY OR
     KAVEX_CODESIGN_PUBLIC_KEY STREQUAL KAVEX_DEMO_MANIFEST_KEY OR
     KAVEX_CODESIGN_PUBLIC_KEY STREQUAL KAVEX_DEMO_CODESIGN_KEY)
    message(FATAL_ERROR "KAVEX_RELEASE refuses the demo keys: set KAVEX_MANIFEST_PUBLIC_KEY and KAVEX_CODESIGN_PUBLIC_KEY")
  endif()
  if(KAVEX_CONNECT_TO)
    message(FATAL_ERROR "KAVEX_RELEASE refuses KAVEX_CONNECT_TO")
  endif()
  if(KAVEX_TLS_CA_FILE)
    message(FATAL_ERROR "KAVEX_RELEASE refuses KAVEX_TLS_CA_FILE: a release trusts the system store")
  endif()
endif()

set(KAVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# The header's values are C++ string literals: a backslash, a double quote or a line
# break in a value (a path may hold them) is escaped, so that the program gets the
# value as configured, the same as the scripts do, and a value is never read as code.
function(kavex_cxx_quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
foreach(setting KAVEX_UPDATE_HOST KAVEX_MANIFEST_PUBLIC_KEY KAVEX_CODESIGN_PUBLIC_KEY KAVEX_TLS_CA_FILE
                KAVEX_CONNECT_TO KAVEX_HDIUTIL KAVEX_CODESIGN KAVEX_DITTO KAVEX_MKSQUASHFS KAVEX_UNSQUASHFS)
  kavex_cxx_quote(${setting}_CXX "${${setting}}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${KAVEX_GENERATED_DIR}/kavex/build_settings.h @ONLY)

# The shell file's values go in single quotes, each quote inside as '\'', so that no
# value (a path may hold anything) is ever read as shell code.
function(kavex_shell_quote out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
foreach(setting KAVEX_UPDATE_HOST KAVEX_CONNECT_TO KAVEX_TLS_CA_FILE KAVEX_MANIFEST_PUBLIC_KEY
                KAVEX_CODESIGN_PUBLIC_KEY KAVEX_HDIUTIL KAVEX_CODESIGN KAVEX_DITTO KAVEX_TEST_HOST_DIR
                KAVEX_TEST_HOST_PORT)
  kavex_shell_quote(${setting}_SH "${${setting}}")
endforeach()
if(KAVEX_RELEASE)
  set(KAVEX_RELEASE_SH 1)
else()
  set(KAVEX_RELEASE_SH 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.sh.in
               ${KAVEX_GENERATED_DIR}/kavex/build_settings.sh @ONLY)
