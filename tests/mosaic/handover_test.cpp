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

// Waits until the watched hand-overs have made `offers` offers in all.
void waitForOffers(HandoverSignal& signal, uint64_t offers) {
  for (uint64_t n; (n = signal.Count()) < offers;) {
    signal.WaitChange(n);
  }
}

TEST(Handover, SendReturnsOnlyOnceTheValueIsTaken) {
  Handover<std::unique_ptr<int>> h;  // move-only values pass through
  HandoverSignal offered;
  h.Watch(&offered);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(h.Send(std::make_unique<int>(42)));
    sent = true;
  });
  waitForOffers(offered, 1);
  h.Watch(nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // on offer, nobody has taken it: the sender still waits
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
  HandoverSignal offered;
  h.Watch(&offered);
  std::thread sender([&] { EXPECT_FALSE(h.Send("never taken")); });
  waitForOffers(offered, 1);  // the sender waits with its value on offer
  h.Watch(nullptr);
  h.Close();
  sender.join();
  EXPECT_FALSE(h.Send("after close"));
}

TEST(ReceiveAny, TakesEachOfferOnceWhetherMadeBeforeOrWhileWaiting) {
  std::array<Handover<int>, 4> hs;
  const std::array<Handover<int>*, 4> from{&hs[0], &hs[1], &hs[2], &hs[3]};
  std::minstd_rand random(1);
  std::vector<std::thread> senders;
  // Two senders offer before anyone watches; the two others offer only once
  // the receiver has taken two and three values, while it waits again.
  HandoverSignal early;
  hs[2].Watch(&early);
  hs[0].Watch(&early);
  senders.emplace_back([&] { hs[2].Send(20); });
  senders.emplace_back([&] { hs[0].Send(0); });
  waitForOffers(early, 2);
  hs[2].Watch(nullptr);
  hs[0].Watch(nullptr);
  std::atomic<int> received{0};
  const auto sendAfter = [&](int taken, size_t to, int value) {
    return [&, taken, to, value] {
      while (received.load() < taken) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(20ms);  // the receiver is waiting by now
      hs[to].Send(value);
    };
  };
  senders.emplace_back(sendAfter(2, 3, 30));
  senders.emplace_back(sendAfter(3, 1, 10));
  std::set<size_t> indices;
  for (int i = 0; i < 4; ++i) {
    auto [index, value] = ReceiveAny(from, random);
    EXPECT_EQ(value, static_cast<int>(index) * 10);
    indices.insert(index);
    ++received;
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
    HandoverSignal offered;
    for (Handover<int>* h : from) {
      h->Watch(&offered);
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&hs, i] { hs[static_cast<size_t>(i)].Send(i); });
    }
    waitForOffers(offered, 4);  // all four on offer at once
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
