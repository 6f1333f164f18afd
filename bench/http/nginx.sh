# Sourced by the core's benchmarks: start_nginx DIR PORT starts nginx in the
# foreground of a background job, answering "ok" on 127.0.0.1:PORT with its
# files in DIR, and sets NGINX_PID.
start_nginx() {
  local dir=$1 port=$2
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$port; location / { return 200 "ok"; } }
}
CONF
  nginx -c "$dir/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
}
