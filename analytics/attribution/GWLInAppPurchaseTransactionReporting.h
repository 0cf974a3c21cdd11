// GWLInAppPurchaseTransactionReporting — the purchase reporter as the entry
// class hands purchases to it: a store transaction's fourteen values from the
// app's transaction logging, and the payment queue's purchased transactions
// that the engine let through its duplicate filter.
//
// `sharedInstance` answers the reporter's one instance
// (GWLInAppPurchaseTransactionReporter::sharedInstance).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/attribution/GWLStoreTransactionValues.h"
#include "platform/storekit/PaymentQueue.h"

class GWLInAppPurchaseTransactionReporting {
 public:
  virtual ~GWLInAppPurchaseTransactionReporting() = default;

  // The reporter's one instance.
  static std::shared_ptr<GWLInAppPurchaseTransactionReporting> sharedInstance();

  // A transaction the app logged itself; called on the caller's thread.
  virtual void reportTransactionWithProductID(const GWLStoreTransactionValues& transaction) = 0;
  // `paymentQueue:updatedFilteredTransactions:`: the payment queue's
  // transactions that passed the engine's duplicate filter.
  virtual void paymentQueue(const std::shared_ptr<platform::PaymentQueue>& queue,
                            const std::vector<platform::PaymentTransaction>& filteredTransactions) = 0;
};
