// Upload batches for the collection service's tests and its load driver: the
// library's own kind (bundles of app events with their parameters, under the
// device's and the app's fields) and runs of empty records, whose decoded
// records take far more memory than their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analytics/wire/NANO.h"
#include "analytics/wire/NANOMessageBase.h"
#include "analytics/wire/WireMessages.h"

namespace tabulo::test {

// Empty sub-messages of the field with `key`, as many as fit in `size` bytes.
inline std::vector<uint8_t> emptyItems(uint8_t key, size_t size) {
  std::vector<uint8_t> bytes;
  while (bytes.size() + 2 <= size) {
    bytes.push_back(key);
    bytes.push_back(0);
  }
  return bytes;
}

// `inner` as the one value of the length-delimited field with `key`.
inline std::vector<uint8_t> wrapped(uint8_t key, const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> bytes{key};
  NANOAppendVarint(bytes, inner.size());
  bytes.insert(bytes.end(), inner.begin(), inner.end());
  return bytes;
}

// A bundle as the library writes it: 500 app events of five parameters each,
// under the device's and the app's fields.
inline std::vector<uint8_t> libraryBundle() {
  using B = GWLPBMeasurementBundle::Field;
  using E = GWLPBEvent::Field;
  using P = GWLPBEventParam::Field;
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle, B::protocol_version, 1);
  NANOSetString(bundle, B::platform, "ios");
  NANOSetString(bundle, B::os_version, "17.4.1");
  NANOSetString(bundle, B::device_model, "iPhone15,2");
  NANOSetString(bundle, B::app_id, "1:1234567890:ios:0a1b2c3d4e5f6789");
  NANOSetString(bundle, B::app_instance_id, "0123456789abcdef0123456789abcdef");
  NANOSetString(bundle, B::consent_signals, "G111");
  NANOSetInt64(bundle, B::start_timestamp, 1767610740000);
  NANOSetInt64(bundle, B::end_timestamp, 1767610799000);
  std::vector<NANOValue> events;
  for (int e = 0; e < 500; ++e) {
    std::vector<NANOValue> params;
    const auto param = [&](const char* name, auto set) {
      auto p = GWLPBEventParam::initWithMessageInfo();
      NANOSetString(p, P::name, name);
      set(p);
      params.emplace_back(p);
    };
    param("_o", [](auto& p) { NANOSetString(p, P::string_value, "app"); });
    param("item", [](auto& p) { NANOSetString(p, P::string_value, "sku-42"); });
    param("value", [](auto& p) { NANOSetDouble(p, P::double_value, 9.99); });
    param("currency", [](auto& p) { NANOSetString(p, P::string_value, "EUR"); });
    param("quantity", [](auto& p) { NANOSetInt64(p, P::int_value, 1); });
    auto event = GWLPBEvent::initWithMessageInfo();
    NANOSetArray(event, E::params, params);
    NANOSetString(event, E::name, "purchase_item");
    NANOSetInt64(event, E::timestamp, 1767610740000 + e);
    NANOSetInt64(event, E::previous_timestamp, 1767610739000 + e);
    events.emplace_back(event);
  }
  NANOSetArray(bundle, B::events, events);
  return *bundle->protoBuffer();
}

// A batch of the library's bundles, as many as fit in `size` bytes.
inline std::vector<uint8_t> libraryBatch(size_t size) {
  static const std::vector<uint8_t> bundle = libraryBundle();
  const std::vector<uint8_t> item = wrapped(0x0A, bundle);
  std::vector<uint8_t> batch;
  while (batch.size() + item.size() <= size) batch.insert(batch.end(), item.begin(), item.end());
  return batch;
}

}  // namespace tabulo::test
