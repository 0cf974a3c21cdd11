/*
 * Checks what AppEnvironment::create answers from a Configuration. Facts come from an Info
 * dictionary property list, from values given directly that override it, and from built-in
 * defaults when neither is present. It also checks that an unreadable dictionary fails with a
 * described Error, that registered components answer the methods they name, and how preferred
 * languages follow the configured environment map.
 */
#include "platform/env/AppEnvironment.h"

#include <gtest/gtest.h>

#include "platform/TestSupport.h"
#include "platform/storage/PropertyList.h"

namespace platform {
namespace {

TEST(AppEnvironment, ReadsTheInfoDictionaryAndConfiguredFacts) {
  testing::ScratchDirectory scratch;
  const std::string info = scratch / "Info.plist";
  // Writes an XML Info dictionary whose four keys are read back below, one holding a boolean
  // rather than a string.
  ASSERT_TRUE(PropertyList::writeFile(info,
                                      Dictionary{{"CFBundleIdentifier", "com.example.sheet"},
                                                 {"CFBundleShortVersionString", "2.1"},
                                                 {"CFBundleVersion", "7"},
                                                 {"CorvaneAutomaticScreenReportingEnabled", false}},
                                      PropertyListFormat::XML));
  AppEnvironment::Configuration config;
  config.infoDictionaryPath = info;
  // The first argument is the program name, so the flag sits at index 1 of arguments().
  config.arguments = {"tabulo", "-AnalyticsDebugEnabled"};
  config.environment = {{"ActivePrewarm", "1"}};
  config.deviceModel = "iPad13,1";
  auto env = AppEnvironment::create(config);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->bundleIdentifier(), "com.example.sheet");
  EXPECT_EQ(env->version(), "2.1");
  EXPECT_EQ(env->buildVersion(), "7");
  ASSERT_TRUE(env->objectForInfoDictionaryKey("CorvaneAutomaticScreenReportingEnabled"));
  EXPECT_EQ(*env->objectForInfoDictionaryKey("CorvaneAutomaticScreenReportingEnabled"), Object(false));
  // A key absent from the dictionary yields an empty result, not a default value.
  EXPECT_FALSE(env->objectForInfoDictionaryKey("UIApplicationSceneManifest"));
  EXPECT_EQ(env->deviceModel(), "iPad13,1");
  EXPECT_EQ(env->systemVersion(), kDefaultSystemVersion);
  EXPECT_EQ(env->arguments().at(1), "-AnalyticsDebugEnabled");
  EXPECT_EQ(env->environmentValue("ActivePrewarm"), "1");
  // Only the configured environment map is consulted, and HOME is not in it, so there is no value.
  EXPECT_FALSE(env->environmentValue("HOME"));

  // A configured identifier wins over the Info dictionary's; without either, the default.
  config.bundleIdentifier = "com.example.override";
  EXPECT_EQ(AppEnvironment::create(config)->bundleIdentifier(), "com.example.override");
  // An empty Configuration reads no dictionary, so the defaults apply: kDefaultBundleIdentifier
  // and the device model iPhone14,5.
  EXPECT_EQ(AppEnvironment::create({})->bundleIdentifier(), kDefaultBundleIdentifier);
  EXPECT_EQ(AppEnvironment::create({})->deviceModel(), "iPhone14,5");
}

TEST(AppEnvironment, AnUnreadableInfoDictionaryIsAnError) {
  testing::ScratchDirectory scratch;
  testing::writeFile(scratch / "array.plist", "<plist version=\"1.0\"><array/></plist>");
  // A file that does not exist and a property list whose root is an array rather than a dictionary
  // both make create return nothing and fill the Error's description.
  for (const std::string& path : {scratch / "missing.plist", scratch / "array.plist"}) {
    AppEnvironment::Configuration config;
    config.infoDictionaryPath = path;
    Error error;
    EXPECT_FALSE(AppEnvironment::create(config, &error)) << path;
    EXPECT_FALSE(error.description.empty());
  }
}

TEST(AppEnvironment, KnowsItsComponentsAndInstallSource) {
  auto env = AppEnvironment::create({});
  EXPECT_FALSE(env->hasComponent("CVNAnalytics"));
  env->registerComponent("CVNAnalytics");
  EXPECT_TRUE(env->hasComponent("CVNAnalytics"));
  EXPECT_FALSE(env->hasComponent("ATTrackingManager"));
#if defined(TABULO_STORE_BUILD) && TABULO_STORE_BUILD
  EXPECT_TRUE(AppEnvironment::isFromAppStore());
#else
  EXPECT_EQ(AppEnvironment::installSource(), AppEnvironment::InstallSource::Development);
#endif
}

TEST(AppEnvironment, ComponentsAnswerTheClassMethodsTheyName) {
  auto env = AppEnvironment::create({});
  int calls = 0;
  // A name mapped to an empty function still counts as answered, but componentMethod gives nothing
  // callable for it.
  env->registerComponent("KXWManager", {{"initializeSharedInstance", [&] { ++calls; }}, {"unimplemented", {}}});
  EXPECT_TRUE(env->componentRespondsTo("KXWManager", "initializeSharedInstance"));
  EXPECT_TRUE(env->componentRespondsTo("KXWManager", "unimplemented"));
  EXPECT_FALSE(env->componentRespondsTo("KXWManager", "other"));
  EXPECT_FALSE(env->componentRespondsTo("Absent", "initializeSharedInstance"));
  EXPECT_FALSE(env->componentMethod("KXWManager", "unimplemented"));
  env->componentMethod("KXWManager", "initializeSharedInstance")();
  EXPECT_EQ(calls, 1);
  env->registerComponent("KXWManager");  // registered again: its methods are replaced
  EXPECT_TRUE(env->hasComponent("KXWManager"));
  EXPECT_FALSE(env->componentRespondsTo("KXWManager", "initializeSharedInstance"));
}

TEST(AppEnvironment, PreferredLanguagesComeFromTheLocaleElseEnglish) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> languages;
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. A
  // LANGUAGE list is used if any entry survives dropping C and empty ones; otherwise LANG decides.
  // The codeset and @modifier are dropped and the underscore becomes a hyphen, so de_AT.UTF-8
  // gives de-AT and fr_CA:C::en gives fr-CA, en. A locale in force that names no language gives
  // en.
  const Case cases[] = {
      {{}, {"en"}},  // no locale at all: a phone still has a language
      {{{"LANG", "C"}}, {"en"}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", ""}}, {"en"}},
      {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
      {{{"LANGUAGE", "fr_CA:C::en"}, {"LANG", "C"}}, {"fr-CA", "en"}},
      {{{"LANGUAGE", "C"}, {"LANG", "it_IT.UTF-8"}}, {"it-IT"}},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "sv_SE"}, {"LANG", "de_DE"}}, {"pt-BR"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_SE"}, {"LANG", "de_DE"}}, {"sv-SE"}},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}}, {"en"}},  // the locale in force names none
  };
  for (const Case& c : cases) {
    AppEnvironment::Configuration config;
    config.environment = c.environment;
    EXPECT_EQ(AppEnvironment::create(config)->preferredLanguages(), c.languages)
        << ::testing::PrintToString(c.environment);
  }
  // Configured languages are answered as they are, none included.
  AppEnvironment::Configuration config;
  config.environment = {{"LANG", "de_DE"}};
  // A configured list, even an empty one, is answered as given, and the locale variables are not
  // read.
  config.preferredLanguages = std::vector<std::string>{};
  EXPECT_TRUE(AppEnvironment::create(config)->preferredLanguages().empty());
  config.preferredLanguages = std::vector<std::string>{"ja-JP", "en"};
  EXPECT_EQ(AppEnvironment::create(config)->preferredLanguages(), (std::vector<std::string>{"ja-JP", "en"}));
}

TEST(AppEnvironment, TheShippedInfoDictionaryNamesTheApp) {
  AppEnvironment::Configuration config;
  // TABULO_SOURCE_DIR is a string literal joined to the relative path at compile time, so this
  // reads the app's own Info dictionary.
  config.infoDictionaryPath = TABULO_SOURCE_DIR "/tools/tabulo/Info.plist";
  auto env = AppEnvironment::create(config);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->bundleIdentifier(), kDefaultBundleIdentifier);
  EXPECT_FALSE(env->version().empty());
}

}  // namespace
}  // namespace platform
