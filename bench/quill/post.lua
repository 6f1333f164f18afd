-- POST of a new post to COLLECTION ("/post").
local collection = os.getenv("COLLECTION") or "/post"
wrk.method = "POST"
wrk.path = collection
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"content": "hello from the benchmark", "author": "bench"}'
