// Every address the app opens outside itself names no registrable domain: the
// review prompt's mail to support and the settings screen's two links point
// at reserved names or at the app's own address, so a tap never reaches a
// third party.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/FeedbacksView.h"
#include "app/MenuView.h"
#include "app/SettingsView.h"
#include "tests/ReservedNames.h"
#include "tests/app/AppShellTestSupport.h"

namespace tabulo::testing {
namespace {

using tabulo::test::namesOnlyReservedHosts;

class OutsideAddressesTest : public AppShellTest {};

TEST_F(OutsideAddressesTest, NoAddressTheAppOpensNamesARegistrableDomain) {
  setIntroShown();
  launch();
  ui.urlOpener->openedURLs.clear();

  // The review prompt's negative answer: the mail to support.
  model().askForReview();
  auto prompt = presentedPopup() ? std::dynamic_pointer_cast<FeedbacksView>(presentedPopup()->hosted()) : nullptr;
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(prompt->performAction("feedbacks.negative"));

  // The settings screen as the list pushes it: "More apps" and "See more".
  auto settings =
      std::dynamic_pointer_cast<SettingsView>(MenuView::Destinations::standard().settings(defaults, ui.environment));
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(settings->performAction(SettingsView::moreAppsAction));
  ASSERT_TRUE(settings->performAction(SettingsView::seeMoreAction));

  const std::vector<std::string>& opened = ui.urlOpener->openedURLs;
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0].starts_with("mailto:")) << opened[0];
  for (const std::string& address : opened) EXPECT_TRUE(namesOnlyReservedHosts(address)) << address;
}

// The check itself: registrable names and lookalikes of reserved ones are
// caught wherever an address carries them.
TEST_F(OutsideAddressesTest, TheCheckCatchesRegistrableNamesInEveryPartOfAnAddress) {
  const struct {
    const char* address;
    bool reserved;
  } cases[] = {
      {"mailto:support@halcyra.invalid?subject=Support%20Request", true},
      {"mailto:support@halcyra.com?subject=Support%20Request%20for%20Tabulo", false},
      {"mailto:support@halcyra.invalid?cc=someone@halcyra.com", false},
      {"mailto:a@one.invalid,b%40halcyra.com", false},
      {"mailto:support", false},
      {"itms-apps://apps.example/developer/id0000000000", true},
      {"https://collect.example.org:8443/a", true},
      {"https://user@halcyra.com/", false},
      {"https://example.invalidator.com/", false},
      {"https://halcyra.com.example/", true},
      {"https://invalid/", false},
      {"/privacy.html", true},
      {"//halcyra.com/privacy.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOnlyReservedHosts(c.address), c.reserved) << c.address;
}

}  // namespace
}  // namespace tabulo::testing
