#pragma once
// Db: a pool of PostgreSQL connections shared by every thread of a process.
//
// Opening only checks the connection string; connections are made when an
// operation first needs one, kept open while idle, and reused. A connection
// found broken is dropped and a fresh one is made on the next operation, so
// the store recovers from a database outage without a restart. At most
// `maxConnections` are open at once; an operation that finds them all busy
// waits for one to be handed back.
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "base/settings.hpp"

namespace post {

inline constexpr size_t kDefaultPoolSize = base::DefaultOf("QUILL_DB_POOL_SIZE");

class Db {
 public:
  // Fails only when the PostgreSQL client rejects the connection string
  // itself (bad syntax, unknown key); the message never shows the password.
  static base::Result<Db> Open(std::string_view dsn, size_t maxConnections = kDefaultPoolSize);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  size_t maxConnections() const;

  // The pool itself; only the store's own code (post/pool.hpp) uses it.
  class Pool;
  Pool& pool() const { return *pool_; }

 private:
  explicit Db(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace post
