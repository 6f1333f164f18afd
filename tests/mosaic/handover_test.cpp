// Zero-capacity hand-overs: a send is a meeting point with its receiver.
#include "mosaic/handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mosaic {
namespace {

using namespace std::chrono_literals;

TEST(Handover, SendReturnsOnlyOnceTheValueIsTaken) {
  Handover<std::unique_ptr<int>> h;  // move-only values pass through
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(h.Send(std::make_unique<int>(42)));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody has taken it: the sender still waits
  std::unique_ptr<int> got = h.Receive();
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*got, 42);
  EXPECT_FALSE(h.TryReceive().has_value());
}

TEST(Handover, SeveralSendersDeliverEveryValueOnce) {
  Handover<int> h;
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&h, s] {
      for (int i = 0; i < kEach; ++i) {
        h.Send(s * kEach + i);
      }
    });
  }
  std::multiset<int> got;
  for (int i = 0; i < kSenders * kEach; ++i) {
    got.insert(h.Receive());
  }
  for (auto& t : senders) {
    t.join();
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
  for (int v = 0; v < kSenders * kEach; ++v) {
    EXPECT_EQ(got.count(v), 1u) << v;
  }
}

TEST(Handover, CloseReleasesAWaitingSender) {
  Handover<std::string> h;
  std::thread sender([&] { EXPECT_FALSE(h.Send("never taken")); });
  std::this_thread::sleep_for(20ms);
  h.Close();
  sender.join();
  EXPECT_FALSE(h.Send("after close"));
}

TEST(ReceiveAny, TakesEachOfferOnceWhetherMadeBeforeOrWhileWaiting) {
  std::array<Handover<int>, 4> hs;
  const std::array<Handover<int>*, 4> from{&hs[0], &hs[1], &hs[2], &hs[3]};
  std::minstd_rand random(1);
  std::vector<std::thread> senders;
  // Two senders start before anyone watches, two start later with delays.
  senders.emplace_back([&] { hs[2].Send(20); });
  senders.emplace_back([&] { hs[0].Send(0); });
  std::this_thread::sleep_for(10ms);
  senders.emplace_back([&] {
    std::this_thread::sleep_for(30ms);
    hs[3].Send(30);
  });
  senders.emplace_back([&] {
    std::this_thread::sleep_for(60ms);
    hs[1].Send(10);
  });
  std::set<size_t> indices;
  for (int i = 0; i < 4; ++i) {
    auto [index, value] = ReceiveAny(from, random);
    EXPECT_EQ(value, static_cast<int>(index) * 10);
    indices.insert(index);
  }
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(indices, (std::set<size_t>{0, 1, 2, 3}));
}

TEST(ReceiveAny, ChoosesAtRandomAmongOffersReadyTogether) {
  std::set<size_t> firsts;
  std::minstd_rand random(12345);
  for (int round = 0; round < 20 && firsts.size() < 2; ++round) {
    std::array<Handover<int>, 4> hs;
    const std::array<Handover<int>*, 4> from{&hs[0], &hs[1], &hs[2], &hs[3]};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&hs, i] { hs[static_cast<size_t>(i)].Send(i); });
    }
    std::this_thread::sleep_for(10ms);  // let all four offer
    firsts.insert(ReceiveAny(from, random).first);
    for (int i = 0; i < 3; ++i) {
      (void)ReceiveAny(from, random);
    }
    for (auto& t : senders) {
      t.join();
    }
  }
  EXPECT_GE(firsts.size(), 2u);
}

}  // namespace
}  // namespace mosaic
