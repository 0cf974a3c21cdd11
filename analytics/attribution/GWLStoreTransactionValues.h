// GWLStoreTransactionValues — a store transaction as the app logs it: the
// fourteen values the purchase reporter takes (GWLInAppPurchaseTransactionReporting)
// and the public class's transaction logging hands on. Values only, so that
// the public class's header can name them without the reporter's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Object.h"

// Product types of a store transaction.
enum GWLStoreProductType : int64_t {
  kGWLStoreProductTypeNonConsumable = 0,
  kGWLStoreProductTypeConsumable = 1,
  kGWLStoreProductTypeNonRenewing = 2,
  kGWLStoreProductTypeAutoRenewable = 3,
};

// The fourteen values of a store transaction, in the order the app logs them.
struct GWLStoreTransactionValues {
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> webOrderLineItemID;
  int64_t productType = kGWLStoreProductTypeNonConsumable;
  bool isFreeTrial = false;
  bool isIntroductoryOffer = false;
  int64_t paymentQuantity = 0;
  std::optional<platform::Date> purchaseDate;
  std::optional<platform::Date> originalPurchaseDate;
  std::optional<platform::Date> subscriptionExpirationDate;
  std::optional<platform::Date> cancellationDate;
  std::optional<std::string> environment;
  bool isVerified = false;
  friend bool operator==(const GWLStoreTransactionValues&, const GWLStoreTransactionValues&) = default;
};
