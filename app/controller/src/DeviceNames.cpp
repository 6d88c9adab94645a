#include "hushcaster/controller/DeviceNames.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace hushcaster {

namespace {

icu::UnicodeString fromUtf8(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

// The user's locale. The POSIX locale (LANG=C or unset) states no language
// preference; ICU's collation for it is byte order, so the root collation
// stands in for it.
icu::Locale userLocale()
{
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX")
        return icu::Locale::getRoot();
    return locale;
}

// The user's collator at secondary strength: letters and accents count,
// case does not. Compare is safe from several threads once made.
const icu::Collator* collator()
{
    static const std::unique_ptr<icu::Collator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(userLocale(), status));
        if (U_FAILURE(status) || !c)
            return std::unique_ptr<icu::Collator>();
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return instance.get();
}

} // namespace

bool caseInsensitiveContains(std::string_view text, std::string_view word)
{
    icu::UnicodeString t = fromUtf8(text), w = fromUtf8(word);
    return t.foldCase().indexOf(w.foldCase()) >= 0;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view word)
{
    const icu::Locale locale = userLocale();
    icu::UnicodeString t = fromUtf8(text), w = fromUtf8(word);
    return t.toLower(locale).foldCase().indexOf(w.toLower(locale).foldCase()) >= 0;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b)
{
    if (const icu::Collator* c = collator()) {
        UErrorCode status = U_ZERO_ERROR;
        auto result = c->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
            icu::StringPiece(b.data(), int32_t(b.size())), status);
        if (U_SUCCESS(status))
            return result;
    }
    icu::UnicodeString x = fromUtf8(a), y = fromUtf8(b);
    return x.caseCompare(y, U_FOLD_CASE_DEFAULT);
}

} // namespace hushcaster
