#pragma once
// How the post programs' servers wait for their database.
#include "base/result.hpp"
#include "http/server.hpp"

namespace quill {

// Settings for a server whose handlers wait for a database on the same
// machine without blocking (deferred responses) and block only on a request
// body that is slow to arrive:
// - event loops from the setting `loopsVariable` (base/settings.hpp), a
//   whole number from 1 to 1024; unset or empty: half the cores, at least 2, since
//   the database needs the rest;
// - a loop gets a helper thread only after 10 ms of a handler not
//   returning, so a thread that was merely preempted does not count;
// - a loop that runs out of work while an answer of it waits on the
//   database looks for more for 30 µs before it sleeps, so an answer due
//   any moment costs no wake-up.
// Fails, naming the variable, for any other value.
base::Status ConfigureForDatabaseWaits(http::ServerOptions& options, const char* loopsVariable);

}  // namespace quill
