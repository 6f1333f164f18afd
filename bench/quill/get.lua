-- GET of random existing rows: ITEM (path prefix, "/post/") and ROWS (ids
-- 1..ROWS exist) from the environment.
local item = os.getenv("ITEM") or "/post/"
local rows = tonumber(os.getenv("ROWS") or "100000")

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
end

function request()
  return wrk.format("GET", item .. math.random(1, rows))
end
