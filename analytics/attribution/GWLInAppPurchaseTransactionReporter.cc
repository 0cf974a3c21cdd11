/*
 * Reports store purchases that arrive by two paths. Observed payment-queue transactions are
 * filtered to purchased ones that carry a product identifier. Transactions the app hands over are
 * turned into purchase items and remembered under mutex_. Both paths first make sure the product
 * is in productCache_, requesting any that are missing, then log on reportQueue_ through
 * logPurchaseEvent, which classifies against a snapshot from parsePurchasedItemsFromReceipt and
 * passes the event to logInternalEvent_. Callbacks hold only a weak reference, so a reporter
 * destroyed before its queued work runs reports nothing. transactionFingerprint and
 * ia5StringFromDate are static and touch no reporter state.
 */
#include "analytics/attribution/GWLInAppPurchaseTransactionReporter.h"

#include <algorithm>
#include <set>

#include "analytics/attribution/GWLInAppPurchaseProductCache.h"
#include "analytics/attribution/GWLPurchaseEventParameters.h"
#include "analytics/attribution/GWLReceipt.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLStringAdditions.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "platform/dispatch/Queue.h"
#include "platform/text/BooleanText.h"
#include "platform/text/InternetDate.h"

namespace {

constexpr int64_t kTransactionNilCode = 21014;
constexpr const char* kTransactionNilMessage = "Transaction is nil";
constexpr int64_t kIdentifierNilCode = 21015;
constexpr const char* kIdentifierNilMessage = "Transaction identifier is nil. Code";
constexpr int64_t kIdentifierEmptyCode = 21016;
constexpr const char* kIdentifierEmptyMessage = "Transaction identifier is empty. Code";
constexpr int64_t kIdentifierZeroesCode = 21017;
constexpr const char* kIdentifierZeroesMessage = "Transaction identifier is only zeroes. Code";
constexpr int64_t kCannotRequestProductsCode = 21027;
constexpr const char* kCannotRequestProductsMessage = "Cannot request product information. Error";
constexpr int64_t kParsedReceiptCode = 21028;
constexpr const char* kParsedReceiptMessage = "Parsed purchase items from receipt";

// The date taken to the whole second in GMT, as the receipt writes it.
std::optional<double> wholeSecondDate(const std::optional<platform::Date>& date) {
  // Formats the date as internet-date text and parses it back, so any fraction of a second is lost
  // in the round trip. A missing date, or text that does not parse, gives nullopt.
  auto text = GWLInAppPurchaseTransactionReporter::ia5StringFromDate(date);
  return text ? platform::parseInternetDate(*text) : std::nullopt;
}

// The purchase item a handed-over transaction describes.
GWLInAppPurchaseItem itemOf(const GWLStoreTransactionValues& transaction) {
  GWLInAppPurchaseItem item;
  item.freeTrial = transaction.isFreeTrial;
  item.introductoryOffer = transaction.isIntroductoryOffer;
  item.purchaseDateIA5String = GWLInAppPurchaseTransactionReporter::ia5StringFromDate(transaction.purchaseDate);
  item.originalPurchaseDateIA5String =
      GWLInAppPurchaseTransactionReporter::ia5StringFromDate(transaction.originalPurchaseDate);
  item.subscriptionExpirationDateIA5String =
      GWLInAppPurchaseTransactionReporter::ia5StringFromDate(transaction.subscriptionExpirationDate);
  item.cancellationDateIA5String = GWLInAppPurchaseTransactionReporter::ia5StringFromDate(transaction.cancellationDate);
  item.productID = transaction.productID;
  item.originalTransactionID = transaction.originalTransactionID;
  item.transactionID = transaction.transactionID;
  // A negative integer such as "-5" is clamped to 0 before the unsigned cast, because casting a
  // negative int64 would wrap to a huge value.
  if (transaction.webOrderLineItemID) {
    // The text's integer value (0 when it has none); the identifier is unsigned.
    item.webOrderLineItemID =
        static_cast<uint64_t>(std::max<int64_t>(0, platform::integerValueOfText(*transaction.webOrderLineItemID)));
  }
  item.purchaseType = transaction.productType;
  return item;
}

}  // namespace

std::shared_ptr<GWLInAppPurchaseTransactionReporter> GWLInAppPurchaseTransactionReporter::sharedInstance() {
  // Never destroyed: purchases may still arrive while the process exits.
  static const auto* reporter = new std::shared_ptr<GWLInAppPurchaseTransactionReporter>(create({}));
  return *reporter;
}

std::shared_ptr<GWLInAppPurchaseTransactionReporter> GWLInAppPurchaseTransactionReporter::create(
    Dependencies dependencies) {
  // Uses plain new rather than make_shared because the constructor is private and make_shared
  // cannot reach it.
  return std::shared_ptr<GWLInAppPurchaseTransactionReporter>(
      new GWLInAppPurchaseTransactionReporter(std::move(dependencies)));
}

// A null or empty dependency falls back to its shared default. monitor_ alone may stay null; each
// use resolves it to the library monitor at that moment.
GWLInAppPurchaseTransactionReporter::GWLInAppPurchaseTransactionReporter(Dependencies dependencies)
    : productCache_(dependencies.productCache ? dependencies.productCache
                                              : GWLInAppPurchaseProductCache::sharedInstance()),
      reportQueue_(dependencies.reportQueue ? dependencies.reportQueue : platform::ConcurrentQueue::globalDefault()),
      logInternalEvent_(dependencies.logInternalEvent ? dependencies.logInternalEvent : GWLLogInternalEvent),
      monitor_(dependencies.monitor) {}

// ---------------------------------------------------------------------------
// Observed transactions (version "1")

void GWLInAppPurchaseTransactionReporter::paymentQueue(const std::shared_ptr<platform::PaymentQueue>&,
                                                       const std::vector<platform::PaymentTransaction>& filteredTransactions) {
  std::vector<platform::PaymentTransaction> kept;
  std::set<std::string> missing;
  for (const auto& transaction : filteredTransactions) {
    // Failed, restored or pending transactions, and any without a product identifier, are dropped
    // before any product lookup.
    if (transaction.transactionState != platform::PaymentTransactionState::Purchased ||
        transaction.payment.productIdentifier.empty()) {
      continue;
    }
    kept.push_back(transaction);
    // A transaction whose product is not cached is still kept. Its identifier goes into a set, so
    // a product bought twice in one batch is requested once.
    if (!productCache_->cachedProductForProductIdentifier(transaction.payment.productIdentifier)) {
      missing.insert(transaction.payment.productIdentifier);
    }
  }
  // With nothing to report, no request is made and no work is queued.
  if (kept.empty()) return;
  std::weak_ptr<GWLInAppPurchaseTransactionReporter> weakSelf = weak_from_this();
  if (missing.empty()) {
    // All products are cached, so the batch is reported on reportQueue_ without a request.
    reportQueue_->async([weakSelf, kept = std::move(kept)] {
      if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
    });
    return;
  }
  // Only the missing identifiers are requested; reportQueue_ is passed along with them.
  productCache_->requestProductsWithProductIdentifiers(
      missing, reportQueue_,
      [weakSelf, kept = std::move(kept)](const std::optional<GWLProductsRequest::Products>& valid,
                                         const std::optional<GWLProductsRequest::InvalidIdentifiers>&,
                                         const std::optional<platform::Error>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The whole batch is reported when there is no error, or when at least one product came
        // back despite an error. For example, with two missing products, one returned and an error
        // set, every kept transaction is still reported, and a product still absent reaches
        // logPurchaseEvent as nullopt. Only an error with no products logs the failure and drops
        // the batch.
        if (!error || (valid && !valid->empty())) {
          self->reportTransactionsFromArray(kept);
        } else {
          self->logCannotRequestProducts(error);
        }
      });
}

void GWLInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<platform::PaymentTransaction>& transactions) {
  // This batch's own snapshot, dropped when the batch is done.
  const auto items = parsePurchasedItemsFromReceipt();
  // The receipt is read once per batch, so every transaction in it is classified against the same
  // items.
  for (const auto& transaction : transactions) {
    // Version 1 transactions carry no environment, hence std::nullopt.
    logPurchaseEvent(productCache_->cachedProductForProductIdentifier(transaction.payment.productIdentifier),
                     transaction.payment.quantity, transaction.transactionIdentifier,
                     transaction.originalTransactionIdentifier, wholeSecondDate(transaction.transactionDate),
                     kGWLStoreKitVersion1, std::nullopt, items);
  }
}

// ---------------------------------------------------------------------------
// Handed-over transactions (version "2")

void GWLInAppPurchaseTransactionReporter::reportTransactionWithProductID(const GWLStoreTransactionValues& transaction) {
  // The snapshot is read first to decide whether this transaction is already listed, either in the
  // receipt or among earlier handed-over items.
  auto items = parsePurchasedItemsFromReceipt();
  // A transaction without an ID never counts as known, so it is always stored as a new handed-over
  // item.
  const bool known = items && transaction.transactionID &&
                     std::any_of(items->begin(), items->end(), [&](const GWLInAppPurchaseItem& item) {
                       return item.transactionID == transaction.transactionID;
                     });
  if (!known) {
    GWLInAppPurchaseItem item = itemOf(transaction);
    {
      platform::MutexLock lock(mutex_);
      // Inserting at the front keeps the list newest first. The check that follows drops the
      // oldest, so the 101st stored item evicts the earliest.
      handedOverItems_.insert(handedOverItems_.begin(), item);
      // Without a receipt that lists them, nothing else would ever drop them.
      if (handedOverItems_.size() > kGWLMaxHandedOverPurchaseItems) handedOverItems_.pop_back();
    }
    // The item also goes at the front of this report's own snapshot, so this report sees it even
    // when no receipt exists; a nullopt snapshot becomes a one-item list.
    if (!items) items.emplace();
    items->insert(items->begin(), std::move(item));
  }
  // The date is computed on the caller's thread and captured, so the queued report needs nothing
  // else from the caller.
  const std::optional<double> transactionDate = wholeSecondDate(transaction.purchaseDate);
  std::weak_ptr<GWLInAppPurchaseTransactionReporter> weakSelf = weak_from_this();
  // Captures copies of the transaction, date and snapshot, so the report stays valid after the
  // caller's values are gone.
  auto report = [weakSelf, transaction, transactionDate, items](const platform::Product& product) {
    if (auto self = weakSelf.lock()) {
      self->logPurchaseEvent(product, transaction.paymentQuantity, transaction.transactionID,
                             transaction.originalTransactionID, transactionDate, kGWLStoreKitVersion2,
                             transaction.environment, items);
    }
  };
  // A missing productID is looked up and requested as the empty string.
  const std::string productID = transaction.productID.value_or(std::string());
  // Even a cached product is logged through reportQueue_, not on the caller's thread.
  if (auto cached = productCache_->cachedProductForProductIdentifier(productID)) {
    reportQueue_->async([report, product = *cached] { report(product); });
    return;
  }
  productCache_->requestProductsWithProductIdentifiers(
      {productID}, reportQueue_,
      [weakSelf, report](const std::optional<GWLProductsRequest::Products>& valid,
                         const std::optional<GWLProductsRequest::InvalidIdentifiers>&,
                         const std::optional<platform::Error>& error) {
        // The first returned product is used whether or not an error is set. Only when nothing
        // came back is the failure logged, and then only while the reporter still exists.
        if (valid && !valid->empty()) {
          report(valid->begin()->second);
        } else if (auto self = weakSelf.lock()) {
          self->logCannotRequestProducts(error);
        }
      });
}

// ---------------------------------------------------------------------------
// Snapshots, events, fingerprints

std::optional<std::vector<GWLInAppPurchaseItem>> GWLInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  std::optional<std::vector<GWLInAppPurchaseItem>> fromReceipt;
  // The receipt is parsed only when its data exists and is non-empty. The debug line follows every
  // such parse, whatever it yields.
  if (auto data = GWLReadReceiptData(); data && !data->empty()) {
    fromReceipt = GWLPurchaseItemsFromReceipt(*data);
    (monitor_ ? monitor_ : GWLLibraryMonitor::monitor())
        ->logWithLevel(kGWLLevelDebug, kParsedReceiptCode, kParsedReceiptMessage);
  }
  std::vector<GWLInAppPurchaseItem> handedOver;
  {
    platform::MutexLock lock(mutex_);
    // Pruning happens only after a successful parse. Items without a transactionID never match, so
    // only the size cap removes them.
    if (fromReceipt) {
      // A transaction the receipt holds now is read from there.
      std::erase_if(handedOverItems_, [&](const GWLInAppPurchaseItem& item) {
        return item.transactionID && std::any_of(fromReceipt->begin(), fromReceipt->end(), [&](const auto& inReceipt) {
                 return inReceipt.transactionID == item.transactionID;
               });
      });
    }
    // The list is copied under the lock, so the merge below runs without holding mutex_.
    handedOver = handedOverItems_;
  }
  // nullopt only when there is neither a parsed receipt nor any stored item. Otherwise receipt
  // items go after the handed-over ones: for example, 2 handed-over and 5 receipt items give 7,
  // handed-over first.
  if (!fromReceipt && handedOver.empty()) return std::nullopt;
  if (fromReceipt) handedOver.insert(handedOver.end(), fromReceipt->begin(), fromReceipt->end());
  return handedOver;
}

void GWLInAppPurchaseTransactionReporter::logPurchaseEvent(const std::optional<platform::Product>& product,
                                                           int64_t quantity,
                                                           const std::optional<std::string>& transactionID,
                                                           const std::optional<std::string>& originalTransactionID,
                                                           std::optional<double> transactionDate,
                                                           const std::string& storeKitVersion,
                                                           const std::optional<std::string>& environment,
                                                           const std::optional<std::vector<GWLInAppPurchaseItem>>& items) {
  auto parameters =
      GWLPurchaseEventParameters(product, quantity, transactionID, originalTransactionID, transactionDate, items);
  // Nothing is logged when the parameter builder gives nullopt or an empty set.
  if (!parameters || parameters->empty()) return;
  // The event's name and final parameters come from GWLPurchaseEventFromParameters, given the
  // version, the environment and GWLAEU::isASRS().
  GWLPurchaseEvent event =
      GWLPurchaseEventFromParameters(std::move(*parameters), storeKitVersion, environment, GWLAEU::isASRS());
  logInternalEvent_(kGWLPurchaseEventOrigin, event.name, event.parameters);
}

// The error's context is attached only when an error was delivered.
void GWLInAppPurchaseTransactionReporter::logCannotRequestProducts(const std::optional<platform::Error>& error) {
  (monitor_ ? monitor_ : GWLLibraryMonitor::monitor())
      ->logWithLevel(kGWLLevelErrorSampled, kCannotRequestProductsCode, kCannotRequestProductsMessage,
                     error ? GWLLogContext(*error) : GWLLogContext());
}

std::optional<std::string> GWLInAppPurchaseTransactionReporter::transactionFingerprint(
    const platform::PaymentTransaction* transaction) {
  // Static, so it always uses the library monitor, never an injected one.
  auto monitor = GWLLibraryMonitor::monitor();
  if (!transaction) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kTransactionNilCode, kTransactionNilMessage);
    return std::nullopt;
  }
  // A transaction that is not purchased gets no fingerprint and no log line.
  if (transaction->transactionState != platform::PaymentTransactionState::Purchased) return std::nullopt;
  // The transaction's errorCode goes as context on each identifier failure below.
  const GWLLogContext code(transaction->errorCode);
  if (!transaction->transactionIdentifier) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kIdentifierNilCode, kIdentifierNilMessage, code);
    return std::nullopt;
  }
  const std::string& identifier = *transaction->transactionIdentifier;
  if (identifier.empty()) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kIdentifierEmptyCode, kIdentifierEmptyMessage, code);
    return std::nullopt;
  }
  // npos means every character is '0' or '-'. For example, "000-000" is rejected and "000-001" is
  // accepted. The empty string was already handled above, so it cannot reach this check.
  if (identifier.find_first_not_of("0-") == std::string::npos) {
    monitor->logWithLevel(kGWLLevelErrorSilent, kIdentifierZeroesCode, kIdentifierZeroesMessage, code);
    return std::nullopt;
  }
  return gwl_MD5String(identifier);
}

// The date's secondsSince1970 is formatted as internet-date text.
std::optional<std::string> GWLInAppPurchaseTransactionReporter::ia5StringFromDate(
    const std::optional<platform::Date>& date) {
  if (!date) return std::nullopt;
  return platform::formatInternetDate(date->secondsSince1970);
}
