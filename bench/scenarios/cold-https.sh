# cold-https: the cold scenario (cold.sh) with the origin reached over HTTPS:
# the origin's TLS server block, through the caches' layer tls. Varnish has
# no HTTPS backend and is left out.

cold-https_skip() { https_skip "$1"; }

cold-https_phase() { cold_phase "$1" "$2" tls cold-https; }

cold-https_report() {
  cat <<EOF

cold-https is the cold scenario with the origin reached over HTTPS (TLS 1.3,
the certificate verified against a bundle of $(grep -c 'BEGIN CERTIFICATE' "$TLS/bundle.pem") roots); Varnish has no HTTPS
backend and is left out of it and of coldstart.
EOF
}
