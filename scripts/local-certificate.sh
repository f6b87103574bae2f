# Sourced by the scripts that start velmod on this machine.
# local_certificate <folder>: a self-signed RSA certificate for localhost and
# 127.0.0.1 with its key, ssl_cert.pem and ssl_key.pem in <folder>, where
# velmod looks for them beside itself.
local_certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$1/ssl_key.pem" -out "$1/ssl_cert.pem" 2>/dev/null
  chmod 644 "$1/ssl_key.pem" "$1/ssl_cert.pem"
}
