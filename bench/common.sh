# Shared by the benchmark scripts (sourced, not run).

# A port nobody listens on right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Refuses to measure an endpoint that does not answer as expected (a fast 403 is not a result),
# or that does not answer within a minute (a failed transfer is reported, not a silent exit). Set
# CURL_CA_BUNDLE for a TLS endpoint of the test CA.
check() {  # expected_status expected_bytes url [header...]
  local want_status=$1 want_size=$2 url=$3; shift 3
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 60 "${args[@]}" "$url" || true)
  if [ "$got" != "$want_status $want_size" ]; then
    echo "bench: $url answered '$got', expected '$want_status $want_size'" >&2
    exit 1
  fi
}

# A throw-away CA in DIR/ca.pem and a certificate for localhost and 127.0.0.1 signed by it
# (DIR/leaf.pem, key DIR/leaf.key), for nginx as the TLS upstream.
make_test_ca() {  # dir
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$d/ca.key" -out "$d/ca.pem" -subj "/CN=bench ca" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$d/leaf.key" -out "$d/leaf.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$d/ext.cnf"
  openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/leaf.pem" -days 2 -extfile "$d/ext.cnf" 2>/dev/null
}

# nginx with WORKERS worker processes and the given server blocks, its files under WORK (pid in
# WORK/nginx.pid): the settings every benchmark's nginx shares (no access log, temporary files
# under WORK, keep-alive without a request limit).
start_nginx() {  # work workers server_blocks
  local w=$1
  cat > "$w/nginx.conf" <<NGX
worker_processes $2;
pid $w/nginx.pid;
error_log $w/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $w; proxy_temp_path $w; fastcgi_temp_path $w;
  uwsgi_temp_path $w; scgi_temp_path $w;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  sendfile on;
$3
}
NGX
  nginx -c "$w/nginx.conf"
}
