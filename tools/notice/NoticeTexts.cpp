/*
 * Gives the caption and message of the update-finished notice for a language index: 0 is Czech, 1
 * is Slovak, and any other value is English.
 */
#include "tools/notice/NoticeTexts.h"

namespace orv::tools {

const NoticeText& NoticeTextFor(int language) {
    // These are function-local statics, so the returned reference stays valid for the rest of the
    // program.
    static const NoticeText czech{
        "Aktualizace dokončena",
        "Aktualizace byla úspěšně dokončena, nyní můžete znovu spustit prohlížeč Internet "
        "Explorer."};
    static const NoticeText slovak{
        "Aktualizácia dokončená",
        "Aktualizácia bola úspešne dokončená, teraz môžete znova spustiť prehliadač Internet "
        "Explorer."};
    static const NoticeText english{
        "Update finished",
        "Update successfully finished, now you can start again browser Internet Explorer."};
    switch (language) {
        case 0:
            return czech;
        case 1:
            return slovak;
        default:
            return english;
    }
}

}  // namespace orv::tools
