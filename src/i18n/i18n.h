// The tray's texts in seven languages ("en", "ru", "de", "zh", "fr", "es",
// "ja"): menu titles ("menu.<entry>"), their tooltips ("menu.<entry>.tip"),
// the icon's tooltips ("tip.unreachable", and "tip.status", a format taking
// the state's words %s, the plan %s, the RDP ports %v and today's blocks
// %d) and the words for the service states ("state.<state>").
//
// Thread-safety: the catalogue is built once on first use and never
// changed, so every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrom::i18n {

// One of the seven language codes for a user's language setting: trimmed,
// lower-cased, cut at the first "-" or "_" ("zh-Hans-CN" -> "zh"); "en"
// for anything the catalogue lacks.
std::string Normalize(std::string_view language);

// The text of `key` in `language` (normalised first); the English text
// when that language lacks the key; the key itself when English lacks it
// too.
std::string T(std::string_view language, std::string_view key);

// The language codes of the catalogue, in a fixed order.
std::vector<std::string> Languages();

// True when `language` (a code, not normalised) has its own text for `key`.
bool Has(std::string_view language, std::string_view key);

// The number of texts of `language` (0 for an unknown code).
size_t KeyCount(std::string_view language);

}  // namespace kestrom::i18n
