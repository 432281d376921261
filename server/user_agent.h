#pragma once

#include <string>
#include <string_view>

namespace plovarin {

// A browser's User-Agent in a few words for the log, system then browser: "Android 14 · Chrome",
// "Android · Samsung Internet", "iOS 17 · Safari". Made of fixed words and version numbers only,
// whatever the header holds; "navigateur inconnu" when it names nothing known.
std::string user_agent_summary(std::string_view user_agent);

}  // namespace plovarin
