/*
 * Checks that a payment queue posts transaction updates to the main queue rather than calling
 * observers at once. Observers added or removed before the main queue drains decide who is told,
 * duplicates are added once, and observers are held weakly.
 */
#include "platform/storekit/PaymentQueue.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Queue.h"

namespace platform {
namespace {

class TransactionRecorder : public PaymentTransactionObserver {
 public:
  void paymentQueue(const std::shared_ptr<PaymentQueue>& queue,
                    const std::vector<PaymentTransaction>& updatedTransactions) override {
    // Each callback must arrive on the main thread; the recorder keeps the queue and the batch for
    // the checks after draining.
    EXPECT_TRUE(MainQueue::isMainThread());
    queues.push_back(queue);
    updates.push_back(updatedTransactions);
  }
  std::vector<std::shared_ptr<PaymentQueue>> queues;
  std::vector<std::vector<PaymentTransaction>> updates;
};

TEST(PaymentQueue, DeliversUpdatesOnTheMainQueueToTheObserversRegisteredThen) {
  auto main = MainQueue::create();
  auto queue = PaymentQueue::create(main);
  auto first = std::make_shared<TransactionRecorder>();
  auto second = std::make_shared<TransactionRecorder>();
  queue->addTransactionObserver(first);
  queue->addTransactionObserver(first);  // once only
  queue->addTransactionObserver(second);
  EXPECT_EQ(queue->observerCount(), 2u);

  PaymentTransaction bought;
  bought.transactionIdentifier = "1000";
  bought.transactionState = PaymentTransactionState::Purchased;
  bought.payment = {"com.example.pro", 2};
  queue->updateTransactions({bought});
  EXPECT_TRUE(first->updates.empty());  // nothing before the main loop runs
  // Removal counts for an update already posted but not yet delivered.
  queue->removeTransactionObserver(second.get());
  main->drain();
  ASSERT_EQ(first->updates.size(), 1u);
  EXPECT_EQ(first->updates[0], std::vector<PaymentTransaction>{bought});
  EXPECT_EQ(first->queues[0], queue);
  EXPECT_TRUE(second->updates.empty());  // removed before delivery

  first.reset();  // held weakly: a gone observer is skipped
  queue->updateTransactions({bought});
  // drain returns how many posted blocks it ran: the one update, now told to no observer.
  EXPECT_EQ(main->drain(), 1u);
  EXPECT_EQ(queue->observerCount(), 0u);
}

}  // namespace
}  // namespace platform
