-- PUT of random existing rows (ids 1..ROWS) with a body naming both texts.
local item = os.getenv("ITEM") or "/post/"
local rows = tonumber(os.getenv("ROWS") or "100000")
local body = '{"content": "updated by the benchmark", "author": "bench"}'

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
end

function request()
  return wrk.format("PUT", item .. math.random(1, rows), {["Content-Type"] = "application/json"}, body)
end
