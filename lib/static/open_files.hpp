#pragma once
// The open descriptors of the large files being sent, one per file and
// shared by every download of it, the way a web server's open-file cache
// works. Without it each slow client keeps a descriptor of its own for as
// long as it reads, and ten thousand of them on one popular file exhaust the
// process's open-file limit long before its sockets do. The core sends with
// sendfile at explicit offsets, so the shared file position never moves and
// one descriptor serves any number of connections on any threads.
#include <sys/stat.h>

#include <cstddef>
#include <memory>

#include "base/fd.hpp"

namespace staticfiles {

class OpenFiles {
 public:
  using Shared = std::shared_ptr<const base::UniqueFd>;

  OpenFiles();
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The descriptor already shared for the file that `st` describes (then
  // `own` is closed), else `own`, kept as that file's from now on. A file is
  // its device and inode together with its size and modification time, so a
  // file rewritten in place is not served through its older self's entry.
  // The descriptor closes once the last response holding it is done, and its
  // entry goes with it. Safe from any thread.
  Shared Share(base::UniqueFd own, const struct stat& st);

  // How many files have a shared descriptor open now.
  size_t Size() const;

 private:
  struct Registry;
  class Held;
  // Shared with the descriptors handed out, which may outlive this object
  // (a response still being sent) and drop their entry when they close.
  std::shared_ptr<Registry> registry_;
};

}  // namespace staticfiles
