# make_tls DIR [NAME [NAMES]]: a CA made here and a server certificate signed by it (ca.crt,
# server.crt, server.key), its common name NAME and subject alternative names NAMES (by default
# "localhost" and "DNS:localhost,IP:127.0.0.1"). Sourced by the server scripts.
make_tls() {
  local tls=$1 name=${2:-localhost} names=${3:-DNS:localhost,IP:127.0.0.1}
  mkdir -p "$tls"
  openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" -subj "/CN=Tessary test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=$name" 2>/dev/null
  cat >"$tls/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
EXT
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
  rm -f "$tls/ca.key" "$tls/server.csr" "$tls/server.ext" "$tls/ca.srl"
  chmod 644 "$tls/ca.crt" "$tls/server.crt"
  chmod 600 "$tls/server.key"
}
