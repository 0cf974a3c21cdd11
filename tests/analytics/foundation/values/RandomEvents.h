// Seeded random events for the tests that hold the library's shortcuts to its
// full paths: event names of every kind (public, reserved, internal,
// ecommerce), origins, parameter names that pass or break the name rules
// (lengths about 40, letters of other scripts, reserved prefixes, the
// library's own names), and values of every kind, their lengths drawn about
// the value limits, with text of one to four bytes a character, error values
// already cut, and item arrays with standard, custom and nested entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/foundation/values/GWLValueLimits.h"
#include "platform/core/Object.h"

namespace foundation_test {

class RandomEvents {
 public:
  explicit RandomEvents(uint64_t seed) : engine_(seed) {}

  uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine_); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  std::string eventName() {
    static const std::vector<std::string> names = {
        "level_up", "select_content", "purchase",   "view_item_list", "ad_impression", "in_app_purchase",
        "refund",   "_s",             "_e",         "_f",             "_iap",          "_ai",
        "_custom",  "a",              "screen_view", "ecommerce_purchase"};
    return chance(80) ? pick(names) : "evt_" + word(1 + below(20));
  }

  std::string origin() {
    static const std::vector<std::string> origins = {"app", "auto", "gw", "app+kxw"};
    return pick(origins);
  }

  double timestamp() { return 1'700'000'000.0 + static_cast<double>(below(1'000'000)) / 8; }

  // Parameters as a caller hands them in, `limits` giving the lengths to draw about.
  platform::Dictionary parameters(const std::string& eventName, const GWLValueLimits& limits) {
    platform::Dictionary parameters;
    const uint64_t count = chance(5) ? limits.maxPublicEventParams + below(3) : below(9);
    for (uint64_t i = 0; i < count; ++i) {
      std::string name = parameterName(eventName);
      parameters.insert_or_assign(std::move(name), value(limits, eventName));
    }
    if (chance(15)) parameters.insert_or_assign("_ev", platform::Object(errorValue(limits)));
    return parameters;
  }

  // Typed parameters as they may come back from storage: any of the above,
  // whether or not the rules would let them through.
  GWLParameters typedParameters(const std::string& eventName, const GWLValueLimits& limits) {
    GWLParameters typed;
    for (const auto& [name, object] : parameters(eventName, limits)) {
      if (auto typedValue = GWLValue::valueFromObject(object, true)) typed.insert_or_assign(name, *typedValue);
    }
    return typed;
  }

  std::string parameterName(const std::string& eventName) {
    static const std::vector<std::string> own = {"_et", "_fr", "_c", "_r", "_dbg", "_err", "_el",
                                                 "_sn", "_si", "_sc", "_o", "_elt", "_fxs", "_ct"};
    static const std::vector<std::string> other = {"prénom", "名前", "smile😀", "ha_campaign", "corvane_x",
                                                   "has space", "9lives", "value", "currency", "price",
                                                   "quantity", "items", "sandbox", ""};
    switch (below(10)) {
      case 0:
      case 1:
        return pick(own);
      case 2:
        return pick(other);
      case 3:
        return word(39 + below(3));  // about the longest name
      case 4:
        return GWLIsEcommerceEventName(eventName) ? "items" : word(1 + below(10));
      default:
        return word(1 + below(12));
    }
  }

  platform::Object value(const GWLValueLimits& limits, const std::string& eventName) {
    switch (below(9)) {
      case 0:
        return platform::Object(static_cast<int64_t>(engine_()));
      case 1:
        return platform::Object(static_cast<int64_t>(below(3)));
      case 2: {
        static const std::vector<double> special = {0.0, -0.0, 1.99, -1e300, 1e-7,
                                                    std::numeric_limits<double>::infinity(),
                                                    std::numeric_limits<double>::quiet_NaN()};
        return platform::Object(chance(50) ? pick(special) : std::ldexp(static_cast<double>(engine_()), -40));
      }
      case 3:
        return platform::Object(chance(50));
      case 4:
        return platform::Object(items(limits, eventName));
      default:
        return platform::Object(text(length(limits)));
    }
  }

  // A length about one of the limits, or a short one.
  size_t length(const GWLValueLimits& limits) {
    if (chance(50)) return below(12);
    const int32_t limit = chance(50) ? limits.maxPublicEventParameterValueLength : limits.maxInternalEventParameterValueLength;
    const int64_t drawn = int64_t{limit} - 2 + static_cast<int64_t>(below(6));
    return drawn < 0 ? 0 : static_cast<size_t>(drawn);
  }

  // `count` characters of one to four bytes each.
  std::string text(size_t count) {
    static const std::vector<std::string> characters = {"a", "Z", "7", "_", " ", "é", "ß", "名", "€", "😀", "."};
    const bool ascii = chance(60);
    std::string made;
    for (size_t i = 0; i < count; ++i) made += ascii ? characters[below(5)] : pick(characters);
    return made;
  }

  // An error value: short, about the internal limit, or already cut and marked.
  std::string errorValue(const GWLValueLimits& limits) {
    const size_t limit = static_cast<size_t>(std::max(limits.maxInternalEventParameterValueLength, 0));
    switch (below(3)) {
      case 0:
        return text(below(12));
      case 1:
        return text(limit - 1 + below(3));
      default:
        return text(limit) + (chance(70) ? "..." : "!!!");
    }
  }

 private:
  std::string word(uint64_t length) {
    static const char* letters = "abcdefghijklmnopqrstuvwxyz_0123456789";
    std::string made(1, static_cast<char>('a' + below(26)));
    while (made.size() < length) made += letters[below(37)];
    return made;
  }

  platform::Array items(const GWLValueLimits& limits, const std::string& eventName) {
    platform::Array items;
    const uint64_t count = below(4);
    for (uint64_t i = 0; i < count; ++i) {
      if (chance(5)) {
        items.emplace_back(platform::Object("not an item"));
        continue;
      }
      platform::Dictionary item;
      const uint64_t entries = below(5);
      for (uint64_t j = 0; j < entries; ++j) {
        static const std::vector<std::string> names = {"item_id", "price", "quantity", "item_name", "custom_a",
                                                       "custom_b", "名前"};
        platform::Object entry = value(limits, eventName);
        if (entry.arrayValue() && chance(70)) entry = platform::Object(text(below(6)));
        item.insert_or_assign(pick(names), std::move(entry));
      }
      items.emplace_back(std::move(item));
    }
    return items;
  }

  std::mt19937_64 engine_;
};

}  // namespace foundation_test
