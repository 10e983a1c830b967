// Message catalogue access: translated texts come from the domain
// "TEXT_DOMAIN"; protocol keys and the texts kept untranslated bypass it.
#pragma once
#include <libintl.h>

#define _(s) gettext(s)
#define N_(s) (s)
