// The purchase reporter over the store stand-in: purchases made in the store
// reach the reporter through the payment queue (observed, version "1") or are
// handed over field by field (version "2"); the store's receipt file is what
// the reporter reads. Queues are settled by flushing each hop in turn (main,
// store, cache, reports), never by waiting for time.
#include "analytics/attribution/GWLInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>
#include <variant>

#include "../foundation/values/ValuesTestSupport.h"
#include "analytics/attribution/GWLInAppPurchaseProductCache.h"
#include "analytics/attribution/GWLPurchaseEventParameters.h"
#include "analytics/attribution/GWLReceipt.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storekit/Store.h"

namespace {

using Plain = std::map<std::string, std::variant<int64_t, std::string>>;

// Flattened form of one logged event so tests can compare events with ==; the ordering compares
// name and parameters only, leaving origin out, and is used to sort event lists before comparing
// them as multisets.
struct LoggedEvent {
  std::string origin;
  std::string name;
  Plain parameters;
  friend bool operator==(const LoggedEvent&, const LoggedEvent&) = default;
  friend bool operator<(const LoggedEvent& a, const LoggedEvent& b) {
    return std::tie(a.name, a.parameters) < std::tie(b.name, b.parameters);
  }
  // Printed as origin/name {key=value ...} so gtest can show which events differ when an
  // expectation fails.
  friend std::ostream& operator<<(std::ostream& out, const LoggedEvent& event) {
    out << event.origin << "/" << event.name << " {";
    for (const auto& [name, value] : event.parameters) {
      out << name << "=";
      std::visit([&](const auto& v) { out << v; }, value);
      out << " ";
    }
    return out << "}";
  }
};

class EventRecorder {
 public:
  // Keeps int64 values as numbers and string values as strings, and drops parameters of any other
  // kind; the conversion runs outside the lock, and only the append is guarded, because reports
  // can arrive from several report-queue threads at once.
  void log(const std::string& origin, const std::string& name, const GWLParameters& parameters) {
    LoggedEvent event{origin, name, {}};
    for (const auto& [key, value] : parameters) {
      if (value.isInt64()) event.parameters[key] = value.int64Value();
      else if (value.stringValue()) event.parameters[key] = *value.stringValue();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Hands back everything logged so far and leaves the recorder empty, so each events() call sees
  // only what was logged since the previous call.
  std::vector<LoggedEvent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

// Hands the payment queue's transactions to the reporter, as the entry class
// does once the engine's duplicate filter has let them through.
class Forwarder : public platform::PaymentTransactionObserver {
 public:
  // Holds the reporter with shared ownership, so the reporter outlives the fixture's reset of
  // reporter_ for as long as the payment queue keeps this observer.
  explicit Forwarder(std::shared_ptr<GWLInAppPurchaseTransactionReporter> reporter) : reporter_(std::move(reporter)) {}
  void paymentQueue(const std::shared_ptr<platform::PaymentQueue>& queue,
                    const std::vector<platform::PaymentTransaction>& transactions) override {
    reporter_->paymentQueue(queue, transactions);
  }

 private:
  std::shared_ptr<GWLInAppPurchaseTransactionReporter> reporter_;
};

// Builds a catalog entry whose localized title equals its identifier, which is why product_name
// and product_id carry the same text in the expected events; the currency is always USD.
platform::Product product(const std::string& id, const char* price, platform::ProductType type,
                          std::optional<platform::ProductDiscount> intro = std::nullopt) {
  platform::Product p;
  p.productIdentifier = id;
  p.price = price;
  p.currencyCode = "USD";
  p.localizedTitle = id;
  p.type = type;
  p.introductoryPrice = std::move(intro);
  return p;
}

// A purchase request for one product; quantity defaults to 1.
platform::Store::PurchaseRequest buy(const std::string& id, int64_t quantity = 1) {
  platform::Store::PurchaseRequest request;
  request.productIdentifier = id;
  request.quantity = quantity;
  return request;
}

constexpr double kStart = 1709285400;  // 2024-03-01T09:30:00Z

// The monitor, its reports and the last sampled key used below come from the LibraryMonitorTest
// base; every queue, the clock and the recorder are created once per test and shared by each store
// built in it.
class PurchaseReporterTest : public foundation_test::LibraryMonitorTest {
 protected:
  // Each test starts with a production store; a test that wants a sandbox calls makeStore(true)
  // again.
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    makeStore(false);
  }
  void TearDown() override {
    // Settling before clearing the shared store lets queued store and report work finish while the
    // store it refers to is still installed.
    settle();
    platform::Store::setShared(nullptr);
    LibraryMonitorTest::TearDown();
  }

  // A sandbox store gets its own directory, so its receipt never mixes with the production one;
  // calling this again with the same flag reuses the directory, and so the receipt, while
  // replacing the store, cache, reporter and forwarder.
  void makeStore(bool sandbox) {
    platform::Store::Configuration configuration;
    configuration.directory = data_.root() + (sandbox ? "/SandboxStore" : "/Store");
    configuration.sandbox = sandbox;
    configuration.originalApplicationVersion = "1.0";
    configuration.clock = clock_;
    configuration.queue = storeQueue_;
    configuration.paymentQueue = paymentQueue_;
    store_ = platform::Store::create(configuration);
    ASSERT_TRUE(store_);
    // Prices are decimal text; the events carry them in millionths, so "0.99" is reported as
    // 990000 and "4.99" as 4990000.
    store_->setProducts(
        {product("coins", "0.99", platform::ProductType::Consumable),
         product("lifetime", "19.99", platform::ProductType::NonConsumable),
         product("monthly", "4.99", platform::ProductType::AutoRenewableSubscription),
         product("intro", "4.99", platform::ProductType::AutoRenewableSubscription,
                 platform::ProductDiscount{"0.49", platform::ProductDiscountPaymentMode::PayAsYouGo})});
    platform::Store::setShared(store_);
    cache_ = GWLInAppPurchaseProductCache::create(store_);
    GWLInAppPurchaseTransactionReporter::Dependencies dependencies;
    dependencies.productCache = cache_;
    dependencies.reportQueue = reportQueue_;
    // The lambda holds its own reference to the recorder, so logging stays valid whatever the
    // reporter does with this callback.
    dependencies.logInternalEvent = [recorder = recorder_](const std::string& origin, const std::string& name,
                                                           const GWLParameters& parameters) {
      recorder->log(origin, name, parameters);
    };
    dependencies.monitor = monitor_;
    reporter_ = GWLInAppPurchaseTransactionReporter::create(dependencies);
    forwarder_ = std::make_shared<Forwarder>(reporter_);
    // With the forwarder registered, purchases made through store_->purchase reach the reporter as
    // observed transactions, which carry _skv "1".
    paymentQueue_->addTransactionObserver(forwarder_);
  }

  // Runs every hop until nothing is left: main queue, store answers, cache
  // merges, reports.
  void settle() {
    // Each hop can post work for the next, and an answer can post back to an earlier hop, so the
    // full chain is run four times rather than once.
    for (int round = 0; round < 4; ++round) {
      mainQueue_->drain();
      storeQueue_->flush();
      cache_->validProductCount();  // runs on the cache's queue after what it holds
      reportQueue_->waitUntilIdle();
    }
  }

  // Settles all queues first, so the events returned include every report caused by the calls made
  // before.
  std::vector<LoggedEvent> events() {
    settle();
    return recorder_->take();
  }

  // Collects the codes of the monitor reports, for checks on failures that produce no event.
  std::vector<int64_t> printedCodes() {
    std::vector<int64_t> codes;
    for (const auto& report : reports()) codes.push_back(report.code);
    return codes;
  }

  foundation_test::DataDirectory data_;
  // Time moves only when a test calls advance, so transaction dates are exact.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(kStart);
  std::shared_ptr<platform::MainQueue> mainQueue_ = platform::MainQueue::create();
  std::shared_ptr<platform::PaymentQueue> paymentQueue_ = platform::PaymentQueue::create(mainQueue_);
  std::shared_ptr<platform::SerialQueue> storeQueue_ = platform::SerialQueue::create("test.store");
  std::shared_ptr<platform::ConcurrentQueue> reportQueue_ = platform::ConcurrentQueue::create("test.reports", 4);
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<platform::Store> store_;
  std::shared_ptr<GWLInAppPurchaseProductCache> cache_;
  std::shared_ptr<GWLInAppPurchaseTransactionReporter> reporter_;
  std::shared_ptr<Forwarder> forwarder_;
};

// An observed consumable purchase, a subscription trial and its renewal, and a non-consumable and
// its restore.
TEST_F(PurchaseReporterTest, ObservedPurchasesBecomeEvents) {
  ASSERT_TRUE(store_->purchase(buy("coins", 3)));
  // Worked values: price 990000 times quantity 3 gives value 2970000; the dedup ID is built from
  // the store's transaction identifier with no web order line item.
  const Plain coins = {{"product_id", "coins"}, {"product_name", "coins"}, {"currency", "USD"}, {"price", 990000},
                       {"value", 2970000},      {"quantity", 3},           {"_skv", "1"},
                       {"_did", GWLPurchaseDedupID("1000000000000001", std::nullopt, "coins")}};
  EXPECT_EQ(events(), (std::vector<LoggedEvent>{{"auto", "_iap", coins}}));

  // A subscription's free trial, then its renewal a month later (the cached product now).
  auto trialRequest = buy("monthly");
  // A free trial is reported as an _iap with price 0, with the catalog price kept as
  // original_price and subscription set to 1.
  trialRequest.freeTrial = true;
  auto trial = store_->purchase(trialRequest);
  ASSERT_TRUE(trial);
  auto trialEvents = events();
  ASSERT_EQ(trialEvents.size(), 1u);
  EXPECT_EQ(trialEvents[0].name, "_iap");
  EXPECT_EQ(trialEvents[0].parameters["price"], Plain::mapped_type(int64_t{0}));
  EXPECT_EQ(trialEvents[0].parameters["original_price"], Plain::mapped_type(int64_t{4990000}));
  EXPECT_EQ(trialEvents[0].parameters["subscription"], Plain::mapped_type(int64_t{1}));

  clock_->advance(30 * 86400 + 0.75);  // the transaction's date has a fraction; the receipt's has none
  auto renewal = buy("monthly");
  // Linking the renewal to the trial's transaction makes the reporter classify it as a
  // subscription renewal (_assc), which carries no subscription parameter.
  renewal.originalTransactionIdentifier = trial->transactionIdentifier;
  ASSERT_TRUE(store_->purchase(renewal));
  auto renewalEvents = events();
  ASSERT_EQ(renewalEvents.size(), 1u);
  EXPECT_EQ(renewalEvents[0].name, "_assc");
  EXPECT_EQ(renewalEvents[0].parameters.count("subscription"), 0u);

  // A restored non-consumable is invalid.
  auto lifetime = store_->purchase(buy("lifetime"));
  EXPECT_EQ(events().at(0).name, "_iap");
  auto restore = buy("lifetime");
  // Reusing the first lifetime purchase as the original transaction makes this a restore, which is
  // reported under the invalid-purchase name _iapx.
  restore.originalTransactionIdentifier = lifetime->transactionIdentifier;
  ASSERT_TRUE(store_->purchase(restore));
  EXPECT_EQ(events().at(0).name, "_iapx");
}

TEST_F(PurchaseReporterTest, ObservedTransactionsThatAreNotReported) {
  // A failed transaction and a purchased one with no payment are both dropped before any product
  // is requested, so the cache stays empty.
  platform::PaymentTransaction failed;
  failed.transactionIdentifier = "9";
  failed.transactionState = platform::PaymentTransactionState::Failed;
  failed.payment = {"coins", 1};
  platform::PaymentTransaction noProduct;
  noProduct.transactionIdentifier = "10";
  noProduct.transactionState = platform::PaymentTransactionState::Purchased;
  reporter_->paymentQueue(paymentQueue_, {failed, noProduct});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cache_->validProductCount() + cache_->invalidIdentifierCount(), 0u) << "nothing was asked for";

  // A failed products request reports nothing.
  store_->setRequestFailure(platform::Error("test", 5, "offline"));
  ASSERT_TRUE(store_->purchase(buy("coins")));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(printedCodes(), std::vector<int64_t>{21027});

  // Neither does a request the store answers without the product: the purchase is not reported.
  store_->setRequestFailure(std::nullopt);
  // Same identifier and state as noProduct, now paying for "gems", which the catalog lacks; the
  // store answers without it, so it is counted once as an invalid identifier and nothing is
  // logged.
  platform::PaymentTransaction unknown = noProduct;
  unknown.payment = {"gems", 1};
  reporter_->paymentQueue(paymentQueue_, {unknown});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cache_->invalidIdentifierCount(), 1u);
}

TEST_F(PurchaseReporterTest, SandboxMarksByVersion) {
  // Replaces the store and reporter with sandbox ones over the sandbox directory.
  makeStore(true);
  ASSERT_TRUE(store_->purchase(buy("coins")));
  auto observed = events();
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].name, "_iap");
  EXPECT_EQ(observed[0].parameters.count("sandbox"), 0u) << "a version-1 report in a sandbox receipt";

  GWLStoreTransactionValues handed;
  handed.productID = "coins";
  handed.transactionID = "2000";
  handed.originalTransactionID = "2000";
  handed.productType = kGWLStoreProductTypeConsumable;
  handed.paymentQuantity = 1;
  handed.purchaseDate = platform::Date{kStart};
  // The mixed-case "SandBox" still counts as a sandbox environment: the handed-over report gets
  // sandbox = 1 and _skv "2", while the observed one above got no sandbox key.
  handed.environment = "SandBox";
  reporter_->reportTransactionWithProductID(handed);
  auto reported = events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].name, "_iap");
  EXPECT_EQ(reported[0].parameters["sandbox"], Plain::mapped_type(int64_t{1}));
  EXPECT_EQ(reported[0].parameters["_skv"], Plain::mapped_type(std::string("2")));
}

TEST_F(PurchaseReporterTest, HandedOverTransactionsClassifyAgainstEachOther) {
  // No receipt at all: the handed-over transactions are the only items.
  GWLStoreTransactionValues trial;
  // A trial handed over with no receipt on disk; its dedup ID uses web order line item 7001, and
  // "Production" adds no sandbox key.
  trial.productID = "monthly";
  trial.transactionID = "500";
  trial.originalTransactionID = "500";
  trial.webOrderLineItemID = "7001";
  trial.productType = kGWLStoreProductTypeAutoRenewable;
  trial.isFreeTrial = true;
  trial.paymentQuantity = 1;
  trial.purchaseDate = platform::Date{kStart + 0.5};
  trial.environment = "Production";
  reporter_->reportTransactionWithProductID(trial);
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "_iap");
  EXPECT_EQ(first[0].parameters["free_trial"], Plain::mapped_type(int64_t{1}));
  EXPECT_EQ(first[0].parameters["_did"], Plain::mapped_type(GWLPurchaseDedupID("500", 7001, "monthly")));
  EXPECT_EQ(first[0].parameters.count("sandbox"), 0u);

  // Copying the trial keeps originalTransactionID "500", so the reporter, which still holds the
  // trial it was handed, classifies this transaction as a renewal.
  GWLStoreTransactionValues renewal = trial;
  renewal.transactionID = "501";
  renewal.webOrderLineItemID = "7002";
  renewal.isFreeTrial = false;
  renewal.purchaseDate = platform::Date{kStart + 30 * 86400};
  reporter_->reportTransactionWithProductID(renewal);
  auto second = events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "_assc") << "the renewal finds the trial handed over before it";

  // A product the store does not know is not reported.
  GWLStoreTransactionValues unknown = trial;
  // An identifier missing from the catalog produces no event and the same single monitor report
  // that a failed products request produced.
  unknown.productID = "gems";
  unknown.transactionID = "502";
  reporter_->reportTransactionWithProductID(unknown);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(printedCodes(), std::vector<int64_t>{21027});
}

TEST_F(PurchaseReporterTest, HandedOverItemsThatNoReceiptListsAreBoundedOldestOut) {
  // No receipt: only the bound ever drops a handed-over item.
  const size_t handed = kGWLMaxHandedOverPurchaseItems + 2;
  for (size_t i = 0; i < handed; ++i) {
    GWLStoreTransactionValues coins;
    coins.productID = "coins";
    coins.transactionID = std::to_string(1000 + i);
    coins.originalTransactionID = coins.transactionID;
    coins.productType = kGWLStoreProductTypeConsumable;
    coins.paymentQuantity = 1;
    coins.purchaseDate = platform::Date{kStart + static_cast<double>(i)};
    reporter_->reportTransactionWithProductID(coins);
  }
  // Every handed-over transaction is still reported; the bound limits only the items kept for
  // later classification.
  EXPECT_EQ(events().size(), handed);
  // With no receipt, the parsed items are exactly the kept handed-over ones, newest first: the
  // front is the last identifier handed over, and 1000 and 1001 have been dropped, so 1002 is at
  // the back.
  auto items = reporter_->parsePurchasedItemsFromReceipt();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), kGWLMaxHandedOverPurchaseItems);
  EXPECT_EQ(items->front().transactionID, std::to_string(1000 + handed - 1));
  EXPECT_EQ(items->back().transactionID, "1002") << "the two oldest are gone";
}

TEST_F(PurchaseReporterTest, ConcurrentReportsGiveTheEventsOfRunningThemOneByOne) {
  // An observed batch of three purchases in the receipt, and nine handed-over
  // transactions of other products that the receipt does not hold.
  const std::vector<std::string> observedProducts = {"a", "b", "c"};
  const std::vector<std::string> handedProducts = {"d", "e", "f", "g", "h", "i", "j", "k", "l"};
  std::vector<platform::Product> catalog;
  std::set<std::string> all;
  int64_t price = 1;
  // Prices run from "1.99" to "12.99"; price is incremented after the text is formed, so "a" gets
  // 1.99 with price now 2, even, and is NonConsumable, while "b" gets 2.99 with price 3 and is
  // Consumable.
  for (const auto& ids : {observedProducts, handedProducts}) {
    for (const auto& id : ids) {
      const std::string text = std::to_string(price++) + ".99";
      catalog.push_back(product(id, text.c_str(), price % 2 ? platform::ProductType::Consumable
                                                            : platform::ProductType::NonConsumable));
      all.insert(id);
    }
  }
  // Both runs reset the catalog and fill the cache with every product before reporting, so neither
  // run depends on a products request that may or may not be in flight.
  auto prepare = [&] {
    store_->setProducts(catalog);
    // Products cached first in both runs, so that both take the same paths.
    cache_->requestProductsWithProductIdentifiers(all, reportQueue_, [](const auto&, const auto&, const auto&) {});
    settle();
  };
  prepare();
  std::vector<platform::PaymentTransaction> batch;
  for (const auto& id : observedProducts) {
    // The purchase is written into the store's receipt, and the matching payment-queue transaction
    // is built here and given to the reporter directly.
    auto recorded = store_->recordPurchase(buy(id, 2));
    ASSERT_TRUE(recorded);
    platform::PaymentTransaction transaction;
    transaction.transactionIdentifier = recorded->purchase.transactionIdentifier;
    transaction.transactionState = platform::PaymentTransactionState::Purchased;
    transaction.transactionDate = platform::Date{recorded->date};
    transaction.payment = {id, 2};
    batch.push_back(transaction);
  }
  std::vector<GWLStoreTransactionValues> handed;
  int64_t next = 9000;
  for (const auto& id : handedProducts) {
    GWLStoreTransactionValues values;
    values.productID = id;
    // Identifiers 9000 to 9008; their types mirror the catalog's, and none of them is in the
    // receipt.
    values.transactionID = values.originalTransactionID = std::to_string(next++);
    values.productType = store_->productWithIdentifier(id)->type == platform::ProductType::Consumable
                             ? kGWLStoreProductTypeConsumable
                             : kGWLStoreProductTypeNonConsumable;
    values.paymentQuantity = 1;
    values.purchaseDate = platform::Date{kStart};
    values.environment = "sandbox";
    handed.push_back(values);
  }

  // Sequential run: the nine handed-over transactions, then the batch, give 12 events.
  for (const auto& values : handed) reporter_->reportTransactionWithProductID(values);
  reporter_->paymentQueue(paymentQueue_, batch);
  auto oneByOne = events();
  ASSERT_EQ(oneByOne.size(), batch.size() + handed.size());

  makeStore(false);  // a fresh reporter over the same receipt
  prepare();
  std::vector<std::thread> threads;
  // One thread delivers the batch three times while nine threads each hand over one transaction,
  // all calling the same reporter at once.
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) reporter_->paymentQueue(paymentQueue_, batch);
  });
  for (const auto& values : handed) {
    // values is captured by copy, so each thread keeps its own transaction after the loop moves
    // on.
    threads.emplace_back([&, values] { reporter_->reportTransactionWithProductID(values); });
  }
  for (auto& thread : threads) thread.join();
  auto atOnce = events();

  // The batch ran three times.
  std::vector<LoggedEvent> expected = oneByOne;
  for (const auto& event : oneByOne) {
    if (event.parameters.at("_skv") == Plain::mapped_type(std::string("1"))) {
      expected.push_back(event);
      expected.push_back(event);
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(atOnce.begin(), atOnce.end());
  EXPECT_EQ(atOnce, expected);
}

// 60 + 30 valid and 10 invalid entries make 100; the next answer would bring the total to 101, so
// the cache drops everything and keeps only that answer.
TEST_F(PurchaseReporterTest, TheCacheKeepsOnlyAnAnswerThatGoesAbove100) {
  std::vector<platform::Product> products;
  for (int i = 0; i < 120; ++i) products.push_back(product("p" + std::to_string(i), "1", platform::ProductType::Consumable));
  store_->setProducts(products);
  auto ask = [&](int from, int to) {
    std::set<std::string> ids;
    for (int i = from; i < to; ++i) ids.insert("p" + std::to_string(i));
    cache_->requestProductsWithProductIdentifiers(ids, reportQueue_, [](const auto&, const auto&, const auto&) {});
    settle();
  };
  ask(0, 60);
  ask(60, 90);
  ask(500, 510);  // unknown identifiers
  EXPECT_EQ(cache_->validProductCount(), 90u);
  EXPECT_EQ(cache_->invalidIdentifierCount(), 10u);
  ask(90, 91);  // 101 entries: only this answer stays
  EXPECT_EQ(cache_->validProductCount(), 1u);
  EXPECT_EQ(cache_->invalidIdentifierCount(), 0u);
  EXPECT_TRUE(cache_->cachedProductForProductIdentifier("p90"));
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("p0"));
}

TEST_F(PurchaseReporterTest, ProductsRequestsAnswerOnTheCallersQueue) {
  // The callback runs on callerQueue, which settle() never drains, so the test blocks on the
  // promise until the answer arrives.
  std::promise<std::optional<platform::Error>> answered;
  auto callerQueue = platform::SerialQueue::create("test.caller");
  // An empty identifier set is answered with error code 1 and neither a valid nor an invalid list.
  GWLProductsRequest::requestProductsWithProductIdentifiers(
      {}, callerQueue, [&](const auto& valid, const auto& invalid, const auto& error) {
        EXPECT_TRUE(callerQueue->isCurrent());
        EXPECT_FALSE(valid);
        EXPECT_FALSE(invalid);
        answered.set_value(error);
      });
  auto error = answered.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, "Invalid product identifiers.");
}

TEST_F(PurchaseReporterTest, Fingerprints) {
  platform::PaymentTransaction transaction;
  transaction.transactionState = platform::PaymentTransactionState::Purchased;
  transaction.transactionIdentifier = "1000000000000042";
  // A purchased transaction with a usable identifier yields a fingerprint; the expected digest is
  // used as given.
  EXPECT_EQ(GWLInAppPurchaseTransactionReporter::transactionFingerprint(&transaction),
            "112abeb993bad32869f3288369e2d6a0");
  struct Row {
    std::optional<std::string> identifier;
    platform::PaymentTransactionState state;
    std::string sampled;
  };
  // Each row gives no fingerprint; the first three also sample a monitor key naming why, while a
  // restored transaction samples nothing, shown by the empty key.
  const Row rows[] = {
      {"0-0", platform::PaymentTransactionState::Purchased, "1E_120500:Transaction identifier is only zeroes. Code"},
      {"", platform::PaymentTransactionState::Purchased, "1E_120500:Transaction identifier is empty. Code"},
      {std::nullopt, platform::PaymentTransactionState::Purchased, "1E_120500:Transaction identifier is nil. Code"},
      {"1000000000000042", platform::PaymentTransactionState::Restored, ""},
  };
  for (const Row& row : rows) {
    // Clearing first makes lastSampledKey reflect only this row's call.
    monitor_->clearMonitoringData();
    transaction.transactionIdentifier = row.identifier;
    transaction.transactionState = row.state;
    EXPECT_EQ(GWLInAppPurchaseTransactionReporter::transactionFingerprint(&transaction), std::nullopt);
    EXPECT_EQ(lastSampledKey(), row.sampled) << row.identifier.value_or("(none)");
  }
  monitor_->clearMonitoringData();
  // A null transaction also yields no fingerprint and samples its own key.
  EXPECT_EQ(GWLInAppPurchaseTransactionReporter::transactionFingerprint(nullptr), std::nullopt);
  EXPECT_EQ(lastSampledKey(), "1E_120500:Transaction is nil");
}

}  // namespace
