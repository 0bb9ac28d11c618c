#!/bin/sh
# Makes a folder with a private SoftHSM2 store holding one token per token type (label
# T<type>-a, user PIN 1234, SO PIN 12345678, an RSA-2048 key and its self-signed certificate with
# CKA_ID 01) and the five p11shim copies with their settings, for running the agent by hand.
#
#   tests/rigs/softhsm/provision.sh <p11shim libs folder> <new folder>
#
# Then start the agent with the printed environment and <new folder>/libs as its module folder.
# The test suites use the C++ rig (softhsm_rig.hpp) instead.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 <p11shim libs folder> <new folder>" >&2
  exit 2
fi
shims=$1
dir=$2
module=/usr/lib/softhsm/libsofthsm2.so

mkdir -p "$dir/tokens" "$dir/libs" "$dir/work"
dir=$(cd "$dir" && pwd)
cat > "$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
SOFTHSM2_CONF=$dir/softhsm2.conf
export SOFTHSM2_CONF

: > "$dir/libs/p11shim.conf"
for entry in 562:ep2003:1 818:ep2003_v2:1 1074:libcryptoide_pkcs11:0 1330:libeToken:0 1586:ShuttleCsp11_3003:1; do
  type=${entry%%:*}
  rest=${entry#*:}
  name=${rest%%:*}
  base=${rest#*:}
  cp "$shims/$name.so" "$dir/libs/$name.so"
  printf '[%s.so]\nbase = %s\nprefix = T%s-\n\n' "$name" "$base" "$type" >> "$dir/libs/p11shim.conf"

  label=T$type-a
  w=$dir/work/$type
  softhsm2-util --init-token --free --label "$label" --pin 1234 --so-pin 12345678 > /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$w-key.pem" 2> /dev/null
  openssl req -x509 -new -key "$w-key.pem" -subj "/CN=Test User $type/O=Test" -days 365 -outform DER -out "$w-cert.der"
  openssl pkey -in "$w-key.pem" -outform DER -out "$w-key.der"
  openssl pkey -in "$w-key.pem" -pubout -outform DER -out "$w-pub.der"
  p11="pkcs11-tool --module $module --token-label $label --login --pin 1234"
  $p11 --write-object "$w-key.der" --type privkey --id 01 --label key --attr-from "$w-cert.der" > /dev/null
  $p11 --write-object "$w-pub.der" --type pubkey --id 01 --label key > /dev/null
  $p11 --write-object "$w-cert.der" --type cert --id 01 --label cert > /dev/null
done

echo "SOFTHSM2_CONF=$dir/softhsm2.conf"
echo "P11SHIM_CONF=$dir/libs/p11shim.conf"
