#include "pg/pipeline.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "pg/pipeline_loop.hpp"

namespace pg {
namespace asio = boost::asio;

uint64_t NewPipelineKey() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

namespace {

// The loops' connection sets, one per owner, kept by the event loop itself
// so that they are closed when it is destroyed.
class PipelineService : public asio::execution_context::service {
 public:
  using key_type = PipelineService;
  static inline asio::execution_context::id id;

  explicit PipelineService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  detail::PipelineLoop& For(asio::io_context& io, const PipelineSettings& settings) {
    std::lock_guard lock(mutex_);
    auto& loop = loops_[settings.key];
    if (!loop) {
      loop = std::make_unique<detail::PipelineLoop>(io, settings);
    }
    return *loop;
  }

 private:
  void shutdown() override {
    std::map<uint64_t, std::unique_ptr<detail::PipelineLoop>> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    for (auto& entry : loops) {
      entry.second->Shutdown();
    }
  }

  std::mutex mutex_;  // guards loops_
  std::map<uint64_t, std::unique_ptr<detail::PipelineLoop>> loops_;
};

}  // namespace

PipelineStats ReadStats(const PipelineBudget& budget) {
  PipelineStats stats;
  stats.open = budget.open.load(std::memory_order_relaxed);
  stats.busy = budget.busy.load(std::memory_order_relaxed);
  stats.statements = budget.statements.load(std::memory_order_relaxed);
  stats.commitGroups = budget.commitGroups.Read();
  return stats;
}

void RunOnLoop(asio::io_context& loop, const PipelineSettings& settings, const Statement& statement,
               Params params, Reply reply) {
  asio::use_service<PipelineService>(loop)
      .For(loop, settings)
      .Run(statement, std::move(params), std::move(reply));
}

}  // namespace pg
