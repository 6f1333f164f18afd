-- DELETE of rows that exist, each once: ids FIRST, FIRST+1, ... shared out
-- among the wrk threads (thread k takes FIRST+k, FIRST+k+THREADS, ...).
local item = os.getenv("ITEM") or "/post/"
local first = tonumber(os.getenv("FIRST") or "1")
local threads = tonumber(os.getenv("THREADS") or "4")
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("index", counter - 1)
end

function init(args)
  next_id = first + index
end

function request()
  local id = next_id
  next_id = next_id + threads
  return wrk.format("DELETE", item .. id)
end
