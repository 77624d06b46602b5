// Localised resources: the user's languages matched to the localisations
// held, and a document looked up localisation by localisation.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "base/QVResources.h"
#include "testkit/Tools.h"

TEST(LocalizedResources, PreferredLocalizationsFollowTheUsersLanguages) {
    const std::vector<std::string> held{"de", "en", "fr", "pt_BR"};
    const struct {
        std::vector<std::string> languages;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"en"}},
        {{"de-DE", "de", "en-US"}, {"de", "en"}},
        {{"pt-BR", "fr_CA.UTF-8@euro"}, {"pt_BR", "fr", "en"}},
        {{"ja_JP", "C", "POSIX"}, {"en"}},
        {{"en_GB", "fr"}, {"en", "fr"}},
    };
    for (const auto& c : cases) EXPECT_EQ(qv_preferred_localizations(held, c.languages), c.expected);
    // Without the development localisation nothing stands in for it.
    EXPECT_EQ(qv_preferred_localizations({"de"}, {"fr"}), std::vector<std::string>{});
}

TEST(LocalizedResources, LanguagesFromTheEnvironment) {
    setenv("LANGUAGE", "de_AT:de::en", 1);
    setenv("LC_ALL", "", 1);
    setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
    EXPECT_EQ(qv_environment_languages(), (std::vector<std::string>{"de_AT", "de", "en", "fr_FR"}));
    unsetenv("LANGUAGE");
    unsetenv("LC_MESSAGES");
    unsetenv("LC_ALL");
    setenv("LANG", "pt_BR.UTF-8", 1);
    EXPECT_EQ(qv_environment_languages(), std::vector<std::string>{"pt_BR"});
}

// Each localisation in order, the folder form before the single file: the
// single file of the second localisation wins over the folder of the third.
TEST(LocalizedResources, DocumentsAreLookedUpLocalizationByLocalization) {
    testkit::TempDir dir("qv-lproj");
    for (const char* folder : {"en.lproj", "de.lproj", "fr.lproj", "fr.lproj/Minihelp", "it.lproj",
                               "it.lproj/Minihelp"}) {
        ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0700), 0);
    }
    std::ofstream(dir.file("de.lproj/Minihelp.html")) << "de";
    std::ofstream(dir.file("fr.lproj/Minihelp/index.html")) << "fr";
    std::ofstream(dir.file("it.lproj/Minihelp/index.html")) << "it folder";
    std::ofstream(dir.file("it.lproj/Minihelp.html")) << "it file";
    setenv("QV_RESOURCE_DIR", dir.path().c_str(), 1);
    const std::vector<std::string> names{"Minihelp/index.html", "Minihelp.html"};
    EXPECT_EQ(qv_resource_localizations(), (std::vector<std::string>{"de", "en", "fr", "it"}));
    EXPECT_EQ(qv_localized_resource_path(names, {"en", "de", "fr"}), dir.file("de.lproj/Minihelp.html"));
    EXPECT_EQ(qv_localized_resource_path(names, {"fr", "de"}), dir.file("fr.lproj/Minihelp/index.html"));
    EXPECT_EQ(qv_localized_resource_path(names, {"it"}), dir.file("it.lproj/Minihelp/index.html"));
    EXPECT_EQ(qv_localized_resource_path(names, {"en", "ja"}), "");
    EXPECT_EQ(qv_localized_resource_path({"../de.lproj/Minihelp.html"}, {"en"}), "");
    EXPECT_EQ(qv_localized_resource_path(names, {"../de.lproj/.."}), "");
    unsetenv("QV_RESOURCE_DIR");
}
