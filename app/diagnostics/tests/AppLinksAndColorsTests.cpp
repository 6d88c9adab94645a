/*
 * Checks the fixed links and brand colours against the relations between them. The upload address
 * must be the site plus its path, and each derived tone must equal its base with a scaled alpha,
 * in a light and a dark palette.
 */
#include "hushcaster/diagnostics/AppLinks.h"
#include "hushcaster/diagnostics/BrandColors.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

TEST(AppLinks, UploadEndpointIsTheWebSitePlusTheApiPath)
{
    const std::string& site = AppLinks::website();
    ASSERT_EQ(site.rfind("https://", 0), 0u);
    EXPECT_EQ(site.find('/', 8), std::string::npos) << "the site has no path";
    EXPECT_EQ(AppLinks::diagnosticsUpload(), site + "/api/diagnostics/logs/upload");
    EXPECT_EQ(AppLinks::supportMail().rfind("mailto:", 0), 0u);
    EXPECT_NE(AppLinks::supportMail().find('@'), std::string::npos);
}

TEST(BrandColors, FaintAndTertiaryToneDeriveFromTheirBaseInEveryAppearance)
{
    const SemanticPalette light{{0, 0, 0, 0.85}, {0, 0, 0, 0.5}};
    const SemanticPalette dark{{1, 1, 1, 0.85}, {1, 1, 1, 0.55}};
    struct Case {
        const char* name;
        const BrandColor& color;
        const BrandColor& base;
        double opacity;
    };
    const Case cases[] = {
        {"accentFaint", BrandColors::accentFaint(), BrandColors::accent(), 0.14},
        {"warningFaint", BrandColors::warningFaint(), BrandColors::warning(), 0.12},
        {"textTertiary", BrandColors::textTertiary(), BrandColors::textSecondary(), 0.55},
    };
    for (const Case& c : cases) {
        for (const SemanticPalette* palette : {&light, &dark}) {
            SCOPED_TRACE(c.name);
            RGBA expected = c.base.resolved(*palette);
            // Opacity multiplies the base's alpha instead of replacing it: a secondary text alpha
            // of 0.5 gives a tertiary alpha of 0.5 * 0.55 = 0.275.
            expected.alpha *= c.opacity;
            EXPECT_EQ(c.color.resolved(*palette), expected);
        }
    }
    EXPECT_EQ(BrandColors::accent().resolved(light), (RGBA{0.27, 0.78, 0.55, 1}));
    EXPECT_EQ(BrandColors::warningDeep().resolved(dark), (RGBA{0.78, 0.55, 0.18, 1}));
    EXPECT_EQ(BrandColors::textPrimary().resolved(dark), dark.primary);
    EXPECT_EQ(BrandColors::textSecondary().resolved(light), light.secondary);
}

} // namespace
} // namespace hushcaster
