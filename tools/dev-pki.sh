#!/bin/sh
# Creates the development PKI in the folder given (default build/dev-pki): a CA, a server
# certificate for 127.0.0.1 and localhost signed by it, and the Ed25519 update key pair.
#   ca.pem ca-key.pem          the CA (trusted by dev builds through TORVI_EXTRA_ROOT_CA)
#   server.pem server-key.pem  the loopback server's certificate and key
#   update-key.seed            the signing seed, 32 bytes in Base64 (stays with the publisher)
#   update-key.pub             the public key, 44 Base64 characters (TORVI_UPDATE_PUBLIC_KEY_FILE)
# Existing files are kept, so a dev build keeps trusting the same CA and key.
set -eu
dir=${1:-"$(dirname "$0")/../build/dev-pki"}
mkdir -p "$dir"
cd "$dir"
days=${TORVI_DEV_PKI_DAYS:-3650}

if [ ! -f ca.pem ] || [ ! -f ca-key.pem ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca-key.pem 2>/dev/null
  openssl req -x509 -new -key ca-key.pem -sha256 -days "$days" -subj "/CN=Torvi Kalde development CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out ca.pem 2>/dev/null
  rm -f server.pem server-key.pem
fi

if [ ! -f server.pem ] || [ ! -f server-key.pem ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server-key.pem 2>/dev/null
  openssl req -new -key server-key.pem -subj "/CN=127.0.0.1" -out server.csr 2>/dev/null
  cat > server.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -sha256 -days "$days" \
    -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi

if [ ! -f update-key.seed ] || [ ! -f update-key.pub ]; then
  openssl genpkey -algorithm ed25519 -out update-key.pem 2>/dev/null
  # The raw seed and public key are the last 32 bytes of their DER encodings.
  openssl pkey -in update-key.pem -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > update-key.seed
  openssl pkey -in update-key.pem -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > update-key.pub
  rm -f update-key.pem
  chmod 600 update-key.seed ca-key.pem server-key.pem
fi
