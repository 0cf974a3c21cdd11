// The built-in hosts are names no one outside this machine can hold, so a
// library started without hosts of its own sends nothing to a third party.
#include <gtest/gtest.h>

#include <string>

#include "analytics/foundation/config/GWLServiceHosts.h"

namespace {

// Under a top-level domain reserved from registration: .invalid, .test,
// .example (RFC 2606, RFC 6761) or .localhost.
bool underReservedDomain(const std::string& host) {
  for (const std::string suffix : {".invalid", ".test", ".example", ".localhost"}) {
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

TEST(ServiceHostsTest, BuiltInHostsAreUnderAReservedDomain) {
  const GWLServiceHosts hosts = GWLServiceHosts::builtIn();
  const struct {
    const char* name;
    const GWLServiceEndpoint& endpoint;
  } endpoints[] = {{"upload", hosts.upload},
                   {"authorizedUpload", hosts.authorizedUpload},
                   {"config", hosts.config},
                   {"adConversion", hosts.adConversion},
                   {"groupIdentifier", hosts.groupIdentifier},
                   {"onDeviceMeasurement", hosts.onDeviceMeasurement},
                   {"searchAds", hosts.searchAds},
                   {"experiments", hosts.experiments}};
  for (const auto& [name, endpoint] : endpoints) {
    EXPECT_TRUE(underReservedDomain(endpoint.host)) << name << ": " << endpoint.host;
    EXPECT_EQ(endpoint.scheme, "https") << name;
    // A subdomain the downloaded configuration names stays under it too.
    EXPECT_TRUE(underReservedDomain(GWLServiceEndpoint{endpoint.scheme, endpoint.host, std::nullopt}
                                        .origin("eu")
                                        .substr(std::string("https://").size())))
        << name;
  }
  // The process's hosts are the built-in ones until a host program chooses others.
  GWLServiceHosts::setForProcess(std::nullopt);
  EXPECT_EQ(GWLServiceHosts::forProcess().upload.host, hosts.upload.host);
}

TEST(ServiceHostsTest, ReservedDomainCheckRefusesLookalikes) {
  EXPECT_FALSE(underReservedDomain("gauge.halcyra.com"));
  EXPECT_FALSE(underReservedDomain("invalid"));
  EXPECT_FALSE(underReservedDomain("example.invalidator.com"));
  EXPECT_TRUE(underReservedDomain("gauge.halcyra.invalid"));
}

}  // namespace
