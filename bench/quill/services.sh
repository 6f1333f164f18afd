# Sourced by the post-service benchmarks: starts one post service the way
# each program is configured, on a free loopback port.
#
# start_service NAME: starts quill-mux, quill-inject or quill-mvc from $bin
# against $dsn (with "${extra_env[@]}"), its output in $tmp/NAME.out and
# .err, and waits for its first answer. Sets, in the caller's associative
# arrays, port[NAME], pid[NAME], item[NAME] (the path of one post, before
# its id) and collection[NAME] (the path that POST goes to). NAME may be
# "baseline:PROGRAM": PROGRAM from $baseline_bin instead, under that name.
start_service() {
  local s=$1 p program=${1#baseline:} dir=$bin mvc=$tmp/mvc
  if [ "$program" != "$s" ]; then
    dir=$baseline_bin
    mvc=$tmp/mvc-baseline
  fi
  p=$(free_port)
  port[$s]=$p
  local env_args=(QUILL_DSN="$dsn" PGAPPNAME="$s" "${extra_env[@]}")
  case $program in
    quill-mux)
      item[$s]=/post/ collection[$s]=/post
      (exec env "${env_args[@]}" "$dir/quill-mux" -bind "127.0.0.1:$p" >"$tmp/$s.out" 2>"$tmp/$s.err") &
      ;;
    quill-inject)
      item[$s]=/post/ collection[$s]=/post
      (exec env "${env_args[@]}" HOST=127.0.0.1 PORT="$p" "$dir/quill-inject" >"$tmp/$s.out" 2>"$tmp/$s.err") &
      ;;
    quill-mvc)
      # The run mode "prod" (compact JSON, no request log), as deployed.
      item[$s]=/v1/post/ collection[$s]=/v1/post
      mkdir -p "$mvc/conf"
      printf '%s\n' "appname = quill-mvc" "httpaddr = 127.0.0.1" "httpport = $p" "runmode = prod" \
        "copyrequestbody = true" >"$mvc/conf/app.conf"
      (cd "$mvc" && exec env -u CAIRN_RUNMODE "${env_args[@]}" "$dir/quill-mvc" \
        >"$tmp/$s.out" 2>"$tmp/$s.err") &
      ;;
    *)
      echo "unknown service $s" >&2
      exit 2
      ;;
  esac
  pid[$s]=$!
  local url="http://127.0.0.1:$p${item[$s]}1"
  for _ in $(seq 100); do curl -s -o /dev/null "$url" && return 0; sleep 0.1; done
  echo "$s gave no answer at $url; its standard error:" >&2
  tail -5 "$tmp/$s.err" >&2
  exit 1
}

# stop_services: stops every service in the caller's array pid: SIGINT,
# then SIGKILL for one still running 5 s later.
stop_services() {
  local s
  for s in "${!pid[@]}"; do kill -INT "${pid[$s]}" 2>/dev/null || true; done
  for s in "${!pid[@]}"; do
    for _ in $(seq 50); do kill -0 "${pid[$s]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pid[$s]}" 2>/dev/null || true
  done
}
