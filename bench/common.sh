# Shared by the benchmark scripts (sourced, not run).

# A port nobody listens on right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
