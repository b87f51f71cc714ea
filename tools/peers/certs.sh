#!/usr/bin/env bash
# Test certificates for the TLS peers, made with the openssl command line at test time.
#
#   tools/peers/certs.sh <dir>
#
# Leaves everything in <dir>/certs/ and does nothing when the set there is complete and less
# than a week old (the last step writes <dir>/certs/complete). Keys are ECDSA P-256, signatures
# SHA-256, which Debian's OpenSSL accepts at security level 2. Nothing here comes from, or goes
# into, the machine's store.
#
# Files (each leaf as <kind>.pem with its key <kind>.key):
#   ca.pem, ca.key          the test CA; ca.pem is the bundle that tests trust
#   untrusted-ca.pem, .key  a second CA that no test trusts (issuer of the unknown-ca leaf)
#   good                    CN=localhost; SAN DNS:localhost, IP:127.0.0.1, IP:::1; EKU serverAuth
#   expired                 as good, valid from 60 days ago to 30 days ago
#   not-yet-valid           as good, valid from 30 days ahead to 60 days ahead
#   other-host              CN=other.example; SAN DNS:other.example only
#   self-signed             as good, but signed by its own key (not by the CA)
#   cn-only                 CN=localhost and no subjectAltName extension at all
#   ip-not-in-san           CN=localhost; SAN DNS:localhost and DNS:127.0.0.1 (a DNS entry with
#                           the address text, so only a check of IP entries refuses 127.0.0.1)
#   client-auth-eku         as good, but EKU clientAuth only
#   unknown-ca              as good, but signed by untrusted-ca
#   v6-as-dns               CN=localhost; SAN DNS:[::1] only (the bracketed address text as a DNS
#                           name, so only a check of IP entries refuses [::1])
#   revoked, unrevoked      as good, with a CRL distribution point at $MORVEL_CRL_URL (default
#                           http://127.0.0.1:18380/ca.crl, where tools/win.sh serves it);
#                           ca.crl (DER) revokes the first and not the second
#   chained                 as good, but signed by intermediate-ca (CA:TRUE, signed by ca);
#                           chained.pem holds the leaf and then intermediate-ca, as a server
#                           sends them
#   rsa-1024                as good, but with an RSA key of 1024 bits
#   sha1-signed             as good, but signed with SHA-1
#                           (security level 2 forbids both: a server that sends them lowers its own
#                           level first, e.g. `openssl s_server -cipher DEFAULT@SECLEVEL=0`)
# <kind>.pin holds the leaf's public-key pin: "sha256//" and the base64 of the SHA-256 of its
# DER SubjectPublicKeyInfo.
# Every other <kind>.pem holds the leaf alone, as a server sends it (the root is left to the client's
# trust), so unknown-ca fails as "unable to get local issuer certificate".
#
# Every ECDSA signature here (certificates and CRL) has an r and an s of the full 32 bytes. wine 8's
# CryptoAPI refuses a valid signature whose r or s is below 2^248, i.e. one whose top byte is zero
# (about one signature in 128): CryptVerifyCertificateSignatureEx fails and the chain engine marks
# the certificate CERT_TRUST_IS_NOT_SIGNATURE_VALID (TRUST_E_CERT_SIGNATURE), so a set holding one
# failed the Windows tests on whichever certificate or CRL it happened to be. ECDSA signing is
# randomised, so such an object is simply signed again (sign_full_width below).
#
# Validity periods are set with `openssl ca -startdate/-enddate` (OpenSSL 3.0's `x509 -req` has
# no way to set notBefore), using a throwaway CA database in <dir>/certs/db.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <dir>" >&2; exit 2; }
mkdir -p "$1/certs"
out=$(cd "$1/certs" && pwd)
openssl=${OPENSSL_BIN:-openssl}

# Bumped whenever the set changes, so an older set in a kept build directory is replaced.
version=6
# A set older than a week is made again: not-yet-valid must stay in the future.
if [ "$(cat "$out/complete" 2>/dev/null)" = "$version" ] &&
  [ -n "$(find "$out/complete" -mmin -10080 2>/dev/null)" ]; then
  exit 0
fi

# A half-made set (an interrupted run) is thrown away, so serials and files always agree.
rm -rf "${out:?}"/*
db="$out/db"
mkdir -p "$db/new"
: >"$db/index.txt"
echo 1000 >"$db/serial"

stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }

# newkey <file> [<genpkey options>]: an ECDSA P-256 key unless the options name another.
newkey() {
  local file=$1
  shift
  [ $# -gt 0 ] || set -- -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  "$openssl" genpkey "$@" -out "$file" 2>/dev/null
}

# full_width_signature <PEM file>: whether the ECDSA signature of the first object in the file
# (a certificate or a CRL, whose signature is its last top-level BIT STRING) has r and s of 32
# bytes each (asn1parse prints an INTEGER's value in hex without leading zeros).
full_width_signature() {
  local at
  at=$("$openssl" asn1parse -in "$1" |
    awk '/d=1 .*BIT STRING/ { at = $1 } END { sub(/:.*/, "", at); print at }')
  [ -n "$at" ] || return 1
  "$openssl" asn1parse -in "$1" -strparse "$at" |
    awk -F: '/INTEGER/ { n++; if (length($NF) != 64) short = 1 } END { exit !(n == 2 && !short) }'
}

# sign_full_width <PEM file> <command...>: runs the signing command, which writes file, until
# the signature there is full width (see the top of this file). Eight tries all failing by chance
# is about 2^-56; a command that fails, or a file that never passes, fails the call.
sign_full_width() {
  local file=$1
  shift
  for _ in 1 2 3 4 5 6 7 8; do
    "$@" || return 1
    full_width_signature "$file" && return 0
  done
  echo "certs.sh: no full-width ECDSA signature in $file after 8 signings" >&2
  return 1
}

cat >"$out/openssl.cnf" <<EOF
[ ca ]
default_ca = test_ca

[ test_ca ]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db/new
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
default_crl_days = 30
email_in_dn = no

[ policy_any ]
commonName = supplied
organizationName = optional

[ req ]
distinguished_name = req_dn
prompt = no

[ req_dn ]
CN = placeholder

[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

EOF

# leaf_section <name> <extendedKeyUsage> [<subjectAltName>]: a server leaf's extensions, signed by
# a CA (the self-signed leaf has no authority to name, so it is written out below).
leaf_section() {
  printf '\n[ %s ]\n' "$1"
  printf 'basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n'
  printf 'subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n'
  printf 'extendedKeyUsage = %s\n' "$2"
  if [ -n "${3:-}" ]; then printf 'subjectAltName = %s\n' "$3"; fi
}
all_names="DNS:localhost, IP:127.0.0.1, IP:::1"
{
  leaf_section good serverAuth "$all_names"
  leaf_section other_host serverAuth "DNS:other.example"
  leaf_section cn_only serverAuth
  leaf_section ip_not_in_san serverAuth "DNS:localhost, DNS:127.0.0.1"
  leaf_section client_auth clientAuth "$all_names"
  leaf_section v6_as_dns serverAuth "DNS:[::1]"
  leaf_section crl_listed serverAuth "$all_names"
  printf 'crlDistributionPoints = URI:%s\n' "${MORVEL_CRL_URL:-http://127.0.0.1:18380/ca.crl}"
  cat <<EOF

[ self_signed ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
extendedKeyUsage = serverAuth
subjectAltName = $all_names
EOF
} >>"$out/openssl.cnf"
cnf="$out/openssl.cnf"

# make_ca <name> <CN>
make_ca() {
  newkey "$out/$1.key"
  sign_full_width "$out/$1.pem" "$openssl" req -new -x509 -config "$cnf" -key "$out/$1.key" \
    -sha256 -days 3650 -subj "/O=morvel tests/CN=$2" -extensions v3_ca -out "$out/$1.pem" ||
    exit 1
}

# make_leaf <kind> <CN> <extensions section> <issuer> <start> <end> [<digest> [<genpkey options>]]
make_leaf() {
  local kind=$1 cn=$2 ext=$3 issuer=$4 start=$5 end=$6 md=${7:-sha256}
  shift $(($# < 7 ? $# : 7))
  newkey "$out/$kind.key" "$@"
  "$openssl" req -new -config "$cnf" -key "$out/$kind.key" -subj "/CN=$cn" -out "$db/$kind.csr"
  sign_full_width "$out/$kind.pem" "$openssl" ca -batch -notext -config "$cnf" \
    -cert "$out/$issuer.pem" -keyfile "$out/$issuer.key" -md "$md" -extensions "$ext" \
    -startdate "$start" -enddate "$end" -in "$db/$kind.csr" -out "$out/$kind.pem" \
    2>"$db/$kind.log" || { cat "$db/$kind.log" >&2; exit 1; }
}

make_ca ca "morvel test CA"
make_ca untrusted-ca "morvel untrusted test CA"

now_minus_1d=$(stamp '1 day ago')
in_5y=$(stamp '5 years')
make_leaf good localhost good ca "$now_minus_1d" "$in_5y"
make_leaf expired localhost good ca "$(stamp '60 days ago')" "$(stamp '30 days ago')"
make_leaf not-yet-valid localhost good ca "$(stamp '30 days')" "$(stamp '60 days')"
make_leaf other-host other.example other_host ca "$now_minus_1d" "$in_5y"
make_leaf cn-only localhost cn_only ca "$now_minus_1d" "$in_5y"
make_leaf ip-not-in-san localhost ip_not_in_san ca "$now_minus_1d" "$in_5y"
make_leaf client-auth-eku localhost client_auth ca "$now_minus_1d" "$in_5y"
make_leaf unknown-ca localhost good untrusted-ca "$now_minus_1d" "$in_5y"
make_leaf v6-as-dns localhost v6_as_dns ca "$now_minus_1d" "$in_5y"
make_leaf rsa-1024 localhost good ca "$now_minus_1d" "$in_5y" sha256 \
  -algorithm RSA -pkeyopt rsa_keygen_bits:1024
make_leaf sha1-signed localhost good ca "$now_minus_1d" "$in_5y" sha1
make_leaf revoked localhost crl_listed ca "$now_minus_1d" "$in_5y"
make_leaf unrevoked localhost crl_listed ca "$now_minus_1d" "$in_5y"
"$openssl" ca -batch -config "$cnf" -cert "$out/ca.pem" -keyfile "$out/ca.key" \
  -revoke "$out/revoked.pem" -crl_reason keyCompromise 2>"$db/revoke.log" \
  || { cat "$db/revoke.log" >&2; exit 1; }
sign_full_width "$db/ca.crl.pem" "$openssl" ca -batch -gencrl -config "$cnf" -cert "$out/ca.pem" \
  -keyfile "$out/ca.key" -md sha256 -out "$db/ca.crl.pem" 2>"$db/crl.log" ||
  { cat "$db/crl.log" >&2; exit 1; }
"$openssl" crl -in "$db/ca.crl.pem" -outform DER -out "$out/ca.crl"

newkey "$out/intermediate-ca.key"
"$openssl" req -new -config "$cnf" -key "$out/intermediate-ca.key" \
  -subj "/O=morvel tests/CN=morvel intermediate test CA" -out "$db/intermediate-ca.csr"
sign_full_width "$out/intermediate-ca.pem" "$openssl" ca -batch -notext -config "$cnf" \
  -cert "$out/ca.pem" -keyfile "$out/ca.key" -md sha256 -extensions v3_ca \
  -startdate "$now_minus_1d" -enddate "$in_5y" -in "$db/intermediate-ca.csr" \
  -out "$out/intermediate-ca.pem" 2>"$db/intermediate-ca.log" ||
  { cat "$db/intermediate-ca.log" >&2; exit 1; }
make_leaf chained localhost good intermediate-ca "$now_minus_1d" "$in_5y"
cat "$out/intermediate-ca.pem" >>"$out/chained.pem"

newkey "$out/self-signed.key"
sign_full_width "$out/self-signed.pem" "$openssl" req -new -x509 -config "$cnf" \
  -key "$out/self-signed.key" -sha256 -days 1825 -subj "/CN=localhost" -extensions self_signed \
  -out "$out/self-signed.pem" || exit 1

for kind in good expired not-yet-valid other-host self-signed cn-only ip-not-in-san \
  client-auth-eku unknown-ca v6-as-dns revoked unrevoked chained; do
  printf 'sha256//%s\n' "$("$openssl" pkey -in "$out/$kind.key" -pubout -outform DER |
    "$openssl" dgst -sha256 -binary | base64 -w0)" >"$out/$kind.pin"
done

# The client certificate's key again, encrypted: the mutual-TLS tests read it with a passphrase.
"$openssl" pkey -in "$out/client-auth-eku.key" -aes256 -passout pass:morvel-key-pass \
  -out "$out/client-auth-eku.enc.key"

echo "$version" >"$out/complete"
