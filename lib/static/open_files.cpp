#include "static/open_files.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace staticfiles {

struct OpenFiles::Registry {
  // What tells one file's content apart from another's.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    // NOLINTNEXTLINE(modernize-use-nullptr): a false alarm on defaulted comparisons
    auto operator<=>(const Identity&) const = default;
  };

  static Identity IdentityOf(const struct stat& st) {
    return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }

  // Drops the entry of `identity` unless a newer descriptor of the same file
  // took its place after this one's last owner let go.
  void Forget(const Identity& identity) {
    const std::lock_guard lock(mutex);
    const auto it = entries.find(identity);
    if (it != entries.end() && it->second.expired()) {
      entries.erase(it);
    }
  }

  mutable std::mutex mutex;  // guards entries
  std::map<Identity, std::weak_ptr<const base::UniqueFd>> entries;
};

// A shared descriptor with what it needs to drop its entry once its last
// owner lets go. No strong reference is ever released under the registry's
// mutex, so this destructor never runs while that mutex is held.
class OpenFiles::Held {
 public:
  Held(base::UniqueFd fd, std::weak_ptr<Registry> registry, const Registry::Identity& identity)
      : fd_(std::move(fd)), registry_(std::move(registry)), identity_(identity) {}
  ~Held() {
    if (const auto registry = registry_.lock()) {
      registry->Forget(identity_);
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  const base::UniqueFd& Fd() const { return fd_; }

 private:
  base::UniqueFd fd_;
  std::weak_ptr<Registry> registry_;
  Registry::Identity identity_;
};

OpenFiles::OpenFiles() : registry_(std::make_shared<Registry>()) {}

OpenFiles::~OpenFiles() = default;

OpenFiles::Shared OpenFiles::Share(base::UniqueFd own, const struct stat& st) {
  const auto identity = Registry::IdentityOf(st);
  const std::lock_guard lock(registry_->mutex);
  auto& entry = registry_->entries[identity];
  if (Shared live = entry.lock()) {
    return live;  // `own` closes on the way out
  }
  auto held = std::make_shared<const Held>(std::move(own), registry_, identity);
  // Owners share `held`'s lifetime but see only its descriptor.
  Shared shared(held, &held->Fd());
  entry = shared;
  return shared;
}

size_t OpenFiles::Size() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->entries.size();
}

}  // namespace staticfiles
