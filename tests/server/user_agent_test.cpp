/*
 * Table-driven check of user_agent_summary: each row pairs a raw User-Agent header with the exact
 * short text expected for it, and one loop compares them all. The expected text is the system,
 * with its version where one is worth showing, then a middle dot and the browser. A header that
 * names neither gives a fixed French phrase instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/user_agent.h"

namespace plovarin {
namespace {

// User-Agent headers as phones' browsers really send them.
TEST(UserAgentSummary, NamesTheSystemAndTheBrowserInAFewWords) {
    // The summary is matched whole, so a change of separator, spacing or wording in the function
    // means changing these rows too.
    struct Case {
        const char* user_agent;
        const char* summary;
    };
    // Most rows hold several browser names at once, and the expected text settles which one wins:
    // the Edge, Opera, Samsung and Mi rows also contain "Chrome/" and "Safari/", so testing for
    // Chrome first would mislabel them. Versions are trimmed as well: 8.1.0 becomes 8.1, and the
    // run 123456789012 is cut to 1234. That last row names no browser, so its summary ends without
    // a separator.
    const Case cases[] = {
        // Chrome since 2023: the same "Android 10; K" on every phone, which says nothing.
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
         "Safari/537.36",
         "Android · Chrome"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/116.0.0.0 Mobile "
         "Safari/537.36",
         "Android 14 · Chrome"},
        {"Mozilla/5.0 (Linux; Android 8.1.0; Nokia 2) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/90.0.4430.210 "
         "Mobile Safari/537.36",
         "Android 8.1 · Chrome"},
        {"Mozilla/5.0 (Linux; Android 14; SAMSUNG SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
         "SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36",
         "Android 14 · Samsung Internet"},
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 "
         "Chrome/122.0.0.0 Mobile Safari/537.36",
         "Android · Samsung Internet"},
        {"Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0", "Android 14 · Firefox"},
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
         "Safari/537.36 EdgA/124.0.0.0",
         "Android · Edge"},
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Mobile "
         "Safari/537.36 OPR/79.0.4195.76744",
         "Android · Opera"},
        {"Mozilla/5.0 (Linux; U; Android 12; fr-fr; M2101K6G Build/SKQ1.210908.001) AppleWebKit/537.36 (KHTML, like "
         "Gecko) Version/4.0 Chrome/100.0.4896.127 Mobile Safari/537.36 XiaoMi/MiuiBrowser/13.28.0-gn",
         "Android 12 · Mi Browser"},
        // A QR scanner app showing the page in its own view.
        {"Mozilla/5.0 (Linux; Android 13; SM-A536B Build/TP1A.220624.014; wv) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Version/4.0 Chrome/120.0.6099.144 Mobile Safari/537.36",
         "Android 13 · WebView"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.4 Mobile/15E148 Safari/604.1",
         "iOS 17.4 · Safari"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
         "Safari/537.36",
         "Windows · Chrome"},
        {"", "navigateur inconnu"},
        {"curl/8.5.0", "navigateur inconnu"},
        // Only fixed words and numbers reach the log, whatever the header carries.
        {"Android 14\n[12:00:00] faux ; Chrome/1 <b>", "Android 14 · Chrome"},
        {"Android 123456789012; x", "Android 1234"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, each
    // with its header.
    for (const Case& c : cases) EXPECT_EQ(user_agent_summary(c.user_agent), c.summary) << c.user_agent;
}

}  // namespace
}  // namespace plovarin
