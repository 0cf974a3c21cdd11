// The built-in hosts are names no one outside this machine can hold, so a
// library started without hosts of its own sends nothing to a third party.
#include <gtest/gtest.h>

#include <string>

#include "analytics/foundation/config/GWLServiceHosts.h"
#include "tests/ReservedNames.h"

namespace {

using tabulo::test::isReservedHost;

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
    EXPECT_TRUE(isReservedHost(endpoint.host)) << name << ": " << endpoint.host;
    EXPECT_EQ(endpoint.scheme, "https") << name;
    // A subdomain the downloaded configuration names stays under it too.
    EXPECT_TRUE(isReservedHost(GWLServiceEndpoint{endpoint.scheme, endpoint.host, std::nullopt}
                                   .origin("eu")
                                   .substr(std::string("https://").size())))
        << name;
  }
  // The process's hosts are the built-in ones until a host program chooses others.
  GWLServiceHosts::setForProcess(std::nullopt);
  EXPECT_EQ(GWLServiceHosts::forProcess().upload.host, hosts.upload.host);
}

TEST(ServiceHostsTest, ReservedDomainCheckRefusesLookalikes) {
  EXPECT_FALSE(isReservedHost("gauge.halcyra.com"));
  EXPECT_FALSE(isReservedHost("invalid"));
  EXPECT_FALSE(isReservedHost("example.invalidator.com"));
  EXPECT_TRUE(isReservedHost("gauge.halcyra.invalid"));
}

}  // namespace
